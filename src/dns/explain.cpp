#include "dns/explain.h"

#include <charconv>
#include <random>

#include "wire/limits.h"
#include "policy/domainset.h"
#include "policy/names.h"
#include "policy/unicode.h"

namespace velmo::dns {

namespace {

struct TypeName {
  uint16_t type;
  const char* text;
};
constexpr TypeName kTypes[] = {
    {type::A, "A"},         {type::NS, "NS"},     {type::CNAME, "CNAME"}, {type::SOA, "SOA"},
    {type::PTR, "PTR"},     {type::MX, "MX"},     {type::TXT, "TXT"},     {type::AAAA, "AAAA"},
    {type::SRV, "SRV"},     {type::NAPTR, "NAPTR"}, {type::DNAME, "DNAME"}, {43, "DS"},
    {46, "RRSIG"},          {48, "DNSKEY"},       {64, "SVCB"},           {65, "HTTPS"},
    {255, "ANY"},           {257, "CAA"},
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// What a blocked answer holds for the type.
const char* blockedAnswer(uint16_t qtype) {
  if (qtype == type::A) return "0.0.0.0";
  if (qtype == type::AAAA) return "::";
  return "no records";
}

uint16_t randomID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

}  // namespace

std::optional<uint16_t> typeFromText(std::string_view text) {
  for (const TypeName& t : kTypes) {
    if (equalFold(text, t.text)) return t.type;
  }
  std::string_view digits = text;
  if (text.size() > 4 && equalFold(text.substr(0, 4), "TYPE")) digits = text.substr(4);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return uint16_t(v);
}

std::string typeText(uint16_t t) {
  for (const TypeName& n : kTypes) {
    if (n.type == t) return n.text;
  }
  return "TYPE" + std::to_string(t);
}

asio::awaitable<Result<Json>> explainQuery(Handler& h, std::string name, uint16_t qtype,
                                           Handler::Clock::time_point deadline) {
  // A name typed in Unicode is asked about in the ASCII form a browser's
  // query carries.
  const std::optional<std::string> ascii = asciiName(name);
  if (!ascii) co_return Error::New("not a DNS name: " + name + " (it has no ASCII form)");
  std::string text = *ascii;
  if (text.empty() || text.back() != '.') text += '.';
  auto qname = Name::fromText(text);
  if (!qname || name.empty()) co_return Error::New("not a DNS name: " + name);

  Json out = Json::object();
  out["name"] = name;
  if (!isASCII(name)) out["asciiName"] = normalizeName(*ascii);
  out["type"] = typeText(qtype);
  auto done = [&out](const char* decision, const std::string& answer) {
    out["decision"] = decision;
    out["answer"] = answer;
  };

  // The same order as the handler: the health probe and the canary names are
  // answered before the engine is asked.
  const std::string n = normalizeName(*ascii);
  if (n == kHealthName) {
    out["layer"] = "healthProbe";
    out["detail"] = Json::object();
    out["alsoBlockedBy"] = Json::array();
    done("answered", qtype == type::TXT ? "the health answer" : "no records");
    co_return out;
  }
  if (isCanary(n)) {
    out["layer"] = "canary";
    out["detail"] = Json{{"entry", n}};
    out["alsoBlockedBy"] = Json::array();
    done("refused", "NXDOMAIN");
    co_return out;
  }

  Explanation e = h.engine.Explain(*ascii);
  for (auto& [k, v] : e.why.items()) {
    if (k != "name") out[k] = std::move(v);
  }
  if (e.decision.action == Action::Block) {
    done("blocked", blockedAnswer(qtype));
    co_return out;
  }
  // An allowed name and a rewritten address question go to the upstream, as
  // the handler sends them: the answer then depends on it as well.
  const auto box = h.Upstream();
  auto ask = [&](const Name& qn) -> asio::awaitable<Result<Message>> {
    if (!box || !box->r) co_return Error::New("no upstream");
    Message q;
    q.hdr.id = randomID();
    q.hdr.rd = true;
    q.question.push_back(Question{qn, qtype, kClassIN});
    try {
      co_return co_await box->r->Exchange(q, deadline);
    } catch (const std::exception& ex) {
      co_return Error::New(ex.what());
    }
  };
  // An upstream that failed before explain's own limit failed the filter's
  // query too (SERVFAIL); one still busy at the limit may yet answer the
  // filter, whose queries wait longer, so only the check is said unfinished.
  // (A resolver that gives up at the deadline may return a moment early.)
  auto unfinished = [&] {
    return box && box->r && Handler::Clock::now() + std::chrono::milliseconds(100) >= deadline;
  };

  if (e.decision.action == Action::Rewrite) {
    // Only address questions are rewritten; any other type gets no data.
    if (qtype != type::A && qtype != type::AAAA) {
      done("rewritten", "no records");
      co_return out;
    }
    // The filter answers the safe host's records under a CNAME, which needs
    // the upstream to resolve the safe host.
    std::string target = e.decision.target;
    if (target.empty() || target.back() != '.') target += '.';
    auto tname = Name::fromText(target);
    if (!tname) {
      done("rewritten", "SERVFAIL");
      out["why"] = "the safe host " + e.decision.target + " is not a DNS name";
      co_return out;
    }
    Result<Message> up = co_await ask(*tname);
    if (up) {
      done("rewritten", "CNAME " + e.decision.target);
      out["rewrite"] = Json{{"checked", true}};
    } else if (unfinished()) {
      done("rewritten", "CNAME " + e.decision.target);
      out["rewrite"] = Json{{"checked", false},
                            {"error", "the safe host's lookup did not finish in time: " + up.error().text()}};
    } else {
      done("rewritten", "SERVFAIL");
      out["rewrite"] = Json{{"checked", false}, {"error", up.error().text()}};
      out["why"] = "the upstream did not resolve the safe host " + e.decision.target + ": " + up.error().text();
    }
    co_return out;
  }

  // Allowed: forwarded. Its CNAME chain is checked the way the handler checks
  // a forwarded answer, with a fresh question through the current upstream.
  done("allowed", "forwarded");
  Result<Message> up = co_await ask(*qname);
  if (!up) {
    if (unfinished()) {
      out["cname"] = Json{{"checked", false}, {"error", "the check did not finish in time: " + up.error().text()}};
    } else {
      out["cname"] = Json{{"checked", false}, {"error", "the upstream did not answer: " + up.error().text()}};
      done("allowed", "SERVFAIL");
      out["why"] = "the upstream did not answer: " + up.error().text();
    }
    co_return out;
  }
  Json chain = Json::array();
  for (const RR& rr : up->answer) {
    if (rr.type != type::CNAME) continue;
    const auto target = rr.cnameTarget();
    if (!target) continue;
    std::string link = target->text();
    if (link.size() > 1 && link.back() == '.') link.pop_back();
    chain.push_back(link);
    Explanation why = h.engine.Explain(link);
    if (why.decision.action != Action::Block) continue;
    std::string from = rr.name.text();
    if (from.size() > 1 && from.back() == '.') from.pop_back();
    Json blocked = Json{{"checked", true}, {"chain", chain}, {"from", from}, {"blocked", link}};
    blocked["layer"] = why.why["layer"];
    blocked["detail"] = why.why["detail"];
    out["cname"] = std::move(blocked);
    // The name itself was allowed; its answer is blocked through the chain.
    out["nameLayer"] = out["layer"];
    out["nameDetail"] = out["detail"];
    out["layer"] = "cname";
    out["detail"] = Json{{"from", from}, {"link", link}};
    done("blocked", blockedAnswer(qtype));
    co_return out;
  }
  out["cname"] = Json{{"checked", true}, {"chain", std::move(chain)}};
  co_return out;
}

}  // namespace velmo::dns
