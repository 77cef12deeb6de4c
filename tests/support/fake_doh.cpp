#include "fake_doh.h"

#include <arpa/inet.h>

#include <cctype>
#include <thread>

#include "wire/message.h"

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

FakeDoH::FakeDoH(bool ipv6, bool http2) {
  if (http2) {
    h2_ = std::make_unique<H2Server>(
        [this](const H2Server::Request& req, H2Server::Response& res) {
          if (req.method != "POST" || req.path != "/dns-query") {
            res.status = 404;
            return;
          }
          auto header = [&](const char* n) {
            auto it = req.headers.find(n);
            return it == req.headers.end() ? std::string() : it->second;
          };
          auto [status, body] = answer(header("content-type"), header("accept"), req.body);
          for (int n = dropNext.load(); n > 0;) {
            if (dropNext.compare_exchange_weak(n, n - 1)) {
              res.dropConnection = true;
              return;
            }
          }
          res.status = status;
          res.body = std::move(body);
        },
        options(ipv6));
  } else {
    h1_ = std::make_unique<HttpsServer>(
        [this](httplib::Server& s) {
          s.Post("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
            auto [status, body] = answer(req.get_header_value("Content-Type"), req.get_header_value("Accept"), req.body);
            res.status = status;
            if (!body.empty()) res.set_content(body, "application/dns-message");
          });
        },
        options(ipv6));
  }
}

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

std::pair<int, std::string> FakeDoH::answer(const std::string& contentType, const std::string& accept,
                                            const std::string& body) {
  using namespace velmo::dns;
  ++requests;
  {
    std::lock_guard g(mu_);
    lastContentType_ = contentType;
    lastAccept_ = accept;
  }
  if (int d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (status != 200) return {status.load(), {}};
  auto q = parse({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  if (!q || q->question.size() != 1) return {400, {}};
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
  return {200, std::string(wire->begin(), wire->end())};
}

}  // namespace velmo::testing
