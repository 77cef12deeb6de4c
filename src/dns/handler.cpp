#include "dns/handler.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <random>

#include "base/log.h"
#include "base/version.h"
#include "policy/names.h"

namespace velmo::dns {

namespace {

constexpr uint16_t kFlagQR = 0x8000, kFlagRD = 0x0100, kFlagRA = 0x0080, kFlagCD = 0x0010;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

uint16_t randomID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

// What a fast reply carries in its answer section.
enum class Answer { None, BlockedAddr, Health };

// The reply skeleton for `q` with `rcode`, plus the record `a` (owner: a
// pointer to the question name, so spelled exactly as asked).
size_t writeReply(const QuestionView& q, uint8_t rcode, Answer a, uint8_t* out) {
  const uint8_t op = uint8_t(q.flags >> 11 & 0xF);
  uint16_t flags = uint16_t(kFlagQR | op << 11 | kFlagRA | (rcode & 0xF));
  if (op == opcode::Query) flags |= q.flags & (kFlagRD | kFlagCD);
  put16(out, q.id);
  put16(out + 2, flags);
  put16(out + 4, 1);
  put16(out + 6, 0);
  put16(out + 8, 0);
  put16(out + 10, 0);
  size_t o = kHeaderSize;
  std::memcpy(out + o, q.name, q.nameLen);
  o += q.nameLen;
  put16(out + o, q.qtype);
  put16(out + o + 2, q.qclass);
  o += 4;

  uint16_t rtype = 0;
  uint32_t ttl = 0;
  if (a == Answer::BlockedAddr && (q.qtype == type::A || q.qtype == type::AAAA)) {
    rtype = q.qtype;
    ttl = kBlockedTtl;
  } else if (a == Answer::Health && q.qtype == type::TXT) {
    rtype = type::TXT;
    ttl = kHealthTtl;
  } else {
    return o;
  }
  put16(out + 6, 1);
  put16(out + o, 0xC000 | kHeaderSize);
  put16(out + o + 2, rtype);
  put16(out + o + 4, kClassIN);
  put32(out + o + 6, ttl);
  o += 12;  // rdlength written below
  const size_t rdAt = o;
  if (rtype == type::A) {
    std::memset(out + o, 0, 4), o += 4;
  } else if (rtype == type::AAAA) {
    std::memset(out + o, 0, 16), o += 16;
  } else {
    for (std::string_view s : {std::string_view(kHealthText), std::string_view(kVersion)}) {
      out[o++] = uint8_t(s.size());
      std::memcpy(out + o, s.data(), s.size());
      o += s.size();
    }
  }
  put16(out + rdAt - 2, uint16_t(o - rdAt));
  return o;
}

// The question of a Message as a view (the message path uses the same core).
void viewOf(const Message& m, QuestionView& q) {
  q.id = m.hdr.id;
  q.flags = m.hdr.flags();
  const Question& qq = m.question.front();
  q.qtype = qq.type;
  q.qclass = qq.cls;
  q.nameLen = qq.name.wire().size();
  std::memcpy(q.name, qq.name.wire().data(), q.nameLen);
  q.textLen = nameText(q.name, q.nameLen, q.text);
}

Message parsedReply(const uint8_t* buf, size_t n) {
  auto r = parse({buf, n});
  return r ? std::move(r).value() : Message{};  // our own replies always parse
}

Message fixedReply(const Message& req, uint8_t rcode, Answer a) {
  if (req.question.empty()) {
    // Only Resolve's wrong-question-count path gets here.
    Message m;
    m.hdr.id = req.hdr.id;
    m.hdr.qr = true;
    m.hdr.opcode = req.hdr.opcode;
    if (req.hdr.opcode == opcode::Query) m.hdr.rd = req.hdr.rd, m.hdr.cd = req.hdr.cd;
    m.hdr.ra = true;
    m.hdr.rcode = rcode;
    return m;
  }
  QuestionView q;
  viewOf(req, q);
  uint8_t buf[kFastReplyMax];
  return parsedReply(buf, writeReply(q, rcode, a, buf));
}

}  // namespace

size_t servfailReply(std::span<const uint8_t> req, uint8_t* out) {
  QuestionView q;
  if (!readQuestion(req, q)) return 0;
  return writeReply(q, rcode::ServFail, Answer::None, out);
}

Screen screen(std::span<const uint8_t> w) {
  if (w.size() < kHeaderSize) return Screen::Drop;
  const uint16_t flags = get16(w.data() + 2);
  if (flags & kFlagQR) return Screen::Drop;
  const uint8_t op = uint8_t(flags >> 11 & 0xF);
  if (op != opcode::Query && op != opcode::Notify) return Screen::NotImp;
  if (get16(w.data() + 4) != 1 || get16(w.data() + 6) > kMaxAcceptedAnswers ||
      get16(w.data() + 8) > kMaxAcceptedAuthority || get16(w.data() + 10) > kMaxAcceptedAdditional) {
    return Screen::FormErr;
  }
  return validate(w) ? Screen::Accept : Screen::FormErr;
}

size_t rejectReply(std::span<const uint8_t> w, Screen s, uint8_t* out) {
  const uint16_t in = get16(w.data() + 2);
  // Keep RD, RA, AD and CD as asked; clear AA, TC and Z.
  uint16_t flags = uint16_t(kFlagQR | (in & (kFlagRD | kFlagRA | 0x0020 | kFlagCD)));
  if (s == Screen::NotImp) {
    flags |= (in & 0x7800) | rcode::NotImp;
  } else {
    flags |= rcode::FormErr;
  }
  std::memcpy(out, w.data(), 2);
  put16(out + 2, flags);
  std::memset(out + 4, 0, 8);
  return kHeaderSize;
}

bool readQuestion(std::span<const uint8_t> w, QuestionView& q) {
  if (w.size() < kHeaderSize || get16(w.data() + 4) == 0) return false;
  q.id = get16(w.data());
  q.flags = get16(w.data() + 2);
  size_t off = kHeaderSize, len = 0, hops = 0;
  bool jumped = false;
  size_t pos = off;
  for (;;) {
    if (pos >= w.size()) return false;
    const uint8_t b = w[pos];
    if (b == 0) {
      q.name[len++] = 0;
      if (!jumped) off = pos + 1;
      break;
    }
    if ((b & 0xC0) == 0) {
      if (pos + 1 + b > w.size() || len + 2 + b > kMaxName) return false;
      q.name[len++] = b;
      std::memcpy(q.name + len, w.data() + pos + 1, b);
      len += b;
      pos += 1 + b;
    } else if ((b & 0xC0) == 0xC0 && pos + 1 < w.size()) {
      const size_t t = size_t(b & 0x3F) << 8 | w[pos + 1];
      if (t >= pos || ++hops > kMaxPointerHops) return false;
      if (!jumped) off = pos + 2, jumped = true;
      pos = t;
    } else {
      return false;
    }
  }
  if (off + 4 > w.size()) return false;
  q.nameLen = len;
  q.qtype = get16(w.data() + off);
  q.qclass = get16(w.data() + off + 2);
  q.textLen = nameText(q.name, q.nameLen, q.text);
  return true;
}

// The upstream box is published under a small mutex held only to copy or
// replace one shared_ptr (a reference-count change). std::atomic<std::shared_ptr>
// is missing from libc++ and std::atomic_load on a shared_ptr is deprecated;
// an uncontended lock of a few nanoseconds is portable and negligible next
// to an upstream exchange. Blocked, canary, health and local answers never
// take it: only queries that go upstream read the box, once each.
void Handler::SetUpstream(std::shared_ptr<Resolver> r) {
  std::shared_ptr<const resolverBox> box;
  if (r) box = std::make_shared<const resolverBox>(resolverBox{std::move(r)});
  std::lock_guard lock(upMu_);
  up_.swap(box);
  // The old box (if any) is released after the lock, by `box`'s destructor.
}

std::shared_ptr<const resolverBox> Handler::Upstream() const {
  std::lock_guard lock(upMu_);
  return up_;
}

bool Handler::quick(const QuestionView& q, uint8_t* out, size_t& outLen, Decision& d) {
  Queries.fetch_add(1, std::memory_order_relaxed);

  // The normalised name: names from the wire have every byte outside
  // printable ASCII escaped, so normalising is ASCII lower-casing and dropping
  // the trailing dot.
  char norm[kMaxNameText];
  size_t n = q.textLen;
  if (n > 0 && q.text[n - 1] == '.') --n;
  for (size_t i = 0; i < n; ++i) {
    const char c = q.text[i];
    norm[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  }
  const std::string_view name(norm, n);

  if (name == kHealthName) {
    outLen = writeReply(q, rcode::NoError, Answer::Health, out);
    return true;
  }
  if (isCanary(name)) {
    Blocked.fetch_add(1, std::memory_order_relaxed);
    outLen = writeReply(q, rcode::NXDomain, Answer::None, out);
    return true;
  }
  d = engine.Decide(q.nameText());
  if (d.action == Action::Block) {
    Blocked.fetch_add(1, std::memory_order_relaxed);
    outLen = writeReply(q, rcode::NoError, Answer::BlockedAddr, out);
    return true;
  }
  if (d.action == Action::Rewrite && q.qtype != type::A && q.qtype != type::AAAA) {
    outLen = writeReply(q, rcode::NoError, Answer::None, out);
    return true;
  }
  return false;
}

Handler::Step Handler::serveFast(std::span<const uint8_t> req, uint8_t* out, size_t& outLen, Decision& d) {
  const Screen s = screen(req);
  if (s == Screen::Drop) return Step::Drop;
  if (s != Screen::Accept) {
    outLen = rejectReply(req, s, out);
    return Step::Reply;
  }
  QuestionView q;
  if (!readQuestion(req, q)) return Step::Drop;  // cannot happen after screening
  return quick(q, out, outLen, d) ? Step::Reply : Step::Forward;
}

asio::awaitable<void> Handler::serveSlow(std::span<const uint8_t> req, Decision d, bool udp,
                                         std::vector<uint8_t>& out) {
  const auto deadline = Clock::now() + Timeout;
  auto parsed = parse(req);
  if (!parsed) co_return;  // cannot happen after screening
  Message reply = co_await finish(*parsed, std::move(d), deadline);
  packReply(reply, udp, parsed->udpSize(), out);
}

void Handler::packReply(Message& reply, bool udp, size_t udpSize, std::vector<uint8_t>& out) {
  if (udp) truncate(reply, udpSize);
  if (Error e = pack(reply, true, out)) {
    // Only a reply beyond the wire format's limits gets here.
    Message fail;
    fail.hdr = reply.hdr;
    fail.hdr.rcode = rcode::ServFail;
    fail.question = reply.question;
    (void)pack(fail, true, out);
  }
}

asio::awaitable<void> Handler::ServeDNS(ResponseWriter& w, const Message& request) {
  Message reply = co_await Resolve(request, Clock::now() + Timeout);
  std::vector<uint8_t> out;
  packReply(reply, w.isUDP(), request.udpSize(), out);
  if (Error e = w.write(out)) logf("dns write: {}", e.text());
}

asio::awaitable<Message> Handler::Resolve(const Message& request, Clock::time_point deadline) {
  if (request.question.size() != 1) {
    Queries.fetch_add(1, std::memory_order_relaxed);
    co_return servfail(request);
  }
  QuestionView q;
  viewOf(request, q);
  uint8_t buf[kFastReplyMax];
  size_t n = 0;
  Decision d;
  if (quick(q, buf, n, d)) co_return parsedReply(buf, n);
  co_return co_await finish(request, std::move(d), deadline);
}

Message Handler::blockedReply(const Message& r) const { return fixedReply(r, rcode::NoError, Answer::BlockedAddr); }
Message Handler::nxdomain(const Message& r) const { return fixedReply(r, rcode::NXDomain, Answer::None); }
Message Handler::servfail(const Message& r) const { return fixedReply(r, rcode::ServFail, Answer::None); }
Message Handler::healthReply(const Message& r) const { return fixedReply(r, rcode::NoError, Answer::Health); }

// The resolver itself ends by the deadline (the DoH upstream limits its HTTP
// requests to the time left). Racing a timer here instead would cost a
// parallel group, a timer and several thread hand-offs per forwarded query.
asio::awaitable<Result<Message>> Handler::exchange(Resolver& r, const Message& q, Clock::time_point deadline) {
  co_return co_await r.Exchange(q, deadline);
}

asio::awaitable<Message> Handler::finish(const Message& req, Decision d, Clock::time_point deadline) {
  const auto box = Upstream();
  if (!box || !box->r) co_return servfail(req);
  const Question& q = req.question.front();
  const std::string name = q.name.text();
  try {
    if (d.action == Action::Rewrite) {
      std::string target = d.target;
      if (target.empty() || target.back() != '.') target += '.';
      auto tname = Name::fromText(target);
      if (!tname) co_return servfail(req);
      Message fresh;
      fresh.hdr.id = randomID();
      fresh.hdr.rd = true;
      fresh.question.push_back(Question{*tname, q.type, kClassIN});
      auto up = co_await exchange(*box->r, fresh, deadline);
      if (!up) co_return servfail(req);
      Message reply = fixedReply(req, rcode::NoError, Answer::None);
      reply.answer.reserve(1 + up->answer.size());
      reply.answer.push_back(RR::makeCNAME(q.name, kRewriteCnameTtl, *tname));
      for (RR& rr : up->answer) reply.answer.push_back(std::move(rr));
      engine.MarkUsed(name);
      co_return reply;
    }

    auto up = co_await exchange(*box->r, req, deadline);
    if (!up) co_return servfail(req);
    Message reply = std::move(up).value();
    for (const RR& rr : reply.answer) {
      if (rr.type != type::CNAME) continue;
      const auto target = rr.cnameTarget();
      if (target && engine.Decide(target->text()).action == Action::Block) {
        Blocked.fetch_add(1, std::memory_order_relaxed);
        co_return blockedReply(req);
      }
    }
    engine.Note(name);
    for (RR& rr : reply.answer) rr.ttl = std::min(rr.ttl, kMaxForwardedTtl);
    reply.hdr.id = req.hdr.id;
    co_return reply;
  } catch (const std::exception&) {
    // A resolver that throws is an upstream error like any other.
  }
  co_return servfail(req);
}

}  // namespace velmo::dns
