#include "fake_doh.h"

#include <arpa/inet.h>

#include <cctype>
#include <thread>

#include "dns/message.h"

namespace velmo::testing {

namespace {

std::string key(std::string name) {
  for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

HttpsOptions options(bool ipv6) {
  HttpsOptions o;
  o.ipv6 = ipv6;
  return o;
}

}  // namespace

FakeDoH::FakeDoH(bool ipv6)
    : server_(
          [this](httplib::Server& s) {
            s.Post("/dns-query", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
          },
          options(ipv6)) {}

void FakeDoH::set(const std::string& name, std::vector<std::string> addresses, uint32_t ttl) {
  std::lock_guard g(mu_);
  auto& e = names_[key(name)];
  e.addresses = std::move(addresses);
  e.ttl = ttl;
}

void FakeDoH::setCNAME(const std::string& name, const std::string& target) {
  std::lock_guard g(mu_);
  names_[key(name)].cname = key(target);
}

void FakeDoH::setTXT(const std::string& name, int count) {
  std::lock_guard g(mu_);
  names_[key(name)].txt = count;
}

std::string FakeDoH::lastContentType() const {
  std::lock_guard g(mu_);
  return lastContentType_;
}

std::string FakeDoH::lastAccept() const {
  std::lock_guard g(mu_);
  return lastAccept_;
}

void FakeDoH::handle(const httplib::Request& req, httplib::Response& res) {
  using namespace velmo::dns;
  ++requests;
  {
    std::lock_guard g(mu_);
    lastContentType_ = req.get_header_value("Content-Type");
    lastAccept_ = req.get_header_value("Accept");
  }
  if (int d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (status != 200) {
    res.status = status;
    return;
  }
  auto q = parse({reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()});
  if (!q || q->question.size() != 1) {
    res.status = 400;
    return;
  }
  lastID = q->hdr.id;
  Message r;
  r.hdr = q->hdr;
  r.hdr.qr = true;
  r.hdr.ra = true;
  r.question = q->question;
  const Question& qq = q->question[0];
  std::string name = key(qq.name.text());
  std::lock_guard g(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) {
    r.hdr.rcode = rcode::NXDomain;
  } else {
    Name owner = qq.name;
    const Entry* e = &it->second;
    if (!e->cname.empty()) {
      Name target = *Name::fromText(e->cname);
      r.answer.push_back(RR::makeCNAME(owner, e->ttl, target));
      owner = target;
      auto t = names_.find(e->cname);
      e = t == names_.end() ? nullptr : &t->second;
    }
    if (e) {
      for (int i = 0; i < e->txt; ++i) {
        r.answer.push_back(*RR::makeTXT(owner, e->ttl, {std::string(60, char('a' + i % 26))}));
      }
      for (const auto& ip : e->addresses) {
        bool v6 = ip.find(':') != std::string::npos;
        if (!v6 && qq.type == type::A) {
          std::array<uint8_t, 4> b{};
          inet_pton(AF_INET, ip.c_str(), b.data());
          r.answer.push_back(RR::makeA(owner, e->ttl, b));
        } else if (v6 && qq.type == type::AAAA) {
          std::array<uint8_t, 16> b{};
          inet_pton(AF_INET6, ip.c_str(), b.data());
          r.answer.push_back(RR::makeAAAA(owner, e->ttl, b));
        }
      }
    }
  }
  auto wire = pack(r, true);
  res.set_content(std::string(wire->begin(), wire->end()), "application/dns-message");
}

}  // namespace velmo::testing
