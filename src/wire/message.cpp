#include "wire/message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmo::dns {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Reads the possibly compressed name at `off` into `out` (kMaxName bytes) as
// uncompressed wire. Pointers must point strictly backwards from where they
// stand (so no loops), at most kMaxPointerHops of them.
bool readName(const uint8_t* msg, size_t n, size_t& off, uint8_t* out, size_t& outLen) {
  size_t pos = off, len = 0, after = 0, hops = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= n) return false;
    const uint8_t b = msg[pos];
    if (b == 0) {
      out[len++] = 0;  // room was kept by the label check below
      if (!jumped) after = pos + 1;
      break;
    }
    switch (b & 0xC0) {
      case 0x00: {
        const size_t l = b;  // <= 63 by construction
        if (pos + 1 + l > n) return false;
        if (len + 1 + l + 1 > kMaxName) return false;  // keep one byte for the root
        out[len++] = b;
        std::memcpy(out + len, msg + pos + 1, l);
        len += l;
        pos += 1 + l;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= n) return false;
        const size_t target = size_t(b & 0x3F) << 8 | msg[pos + 1];
        if (target >= pos || ++hops > kMaxPointerHops) return false;
        if (!jumped) after = pos + 2, jumped = true;
        pos = target;
        break;
      }
      default:
        return false;  // extended label types are not supported
    }
  }
  off = after;
  outLen = len;
  return true;
}

// Length of an uncompressed, valid wire name at the start of `p` (at most
// `n` bytes), or 0 when it is not one.
size_t wireNameLen(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t l = p[i];
    if (l == 0) return i + 1 <= kMaxName ? i + 1 : 0;
    if (l > kMaxLabel) return 0;
    i += 1 + l;
  }
  return 0;
}

// Where names sit inside the rdata of the types that carry them.
struct Layout {
  uint8_t prefix = 0;    // fixed bytes before
  uint8_t charStrs = 0;  // character strings before the names
  uint8_t names = 0;
  uint8_t suffix = 0;    // fixed bytes after
  bool compress = false; // names may be compressed when packing
};

std::optional<Layout> layoutOf(uint16_t t) {
  switch (t) {
    case type::NS: case type::MD: case type::MF: case type::CNAME: case type::MB:
    case type::MG: case type::MR: case type::PTR:
      return Layout{0, 0, 1, 0, true};
    case type::SOA: return Layout{0, 0, 2, 20, true};
    case type::MINFO: return Layout{0, 0, 2, 0, true};
    case type::MX: return Layout{2, 0, 1, 0, true};
    case type::RP: return Layout{0, 0, 2, 0, false};
    case type::AFSDB: case type::RT: case type::KX: return Layout{2, 0, 1, 0, false};
    case type::PX: return Layout{2, 0, 2, 0, false};
    case type::SRV: return Layout{6, 0, 1, 0, false};
    case type::NAPTR: return Layout{4, 3, 1, 0, false};
    case type::DNAME: return Layout{0, 0, 1, 0, false};
    default: return std::nullopt;
  }
}

// Checks (and with `out`, expands) the rdata at [off, end).
bool readRdata(const uint8_t* msg, size_t n, size_t off, size_t end, uint16_t t, std::string* out) {
  const size_t len = end - off;
  if (t == type::A) {
    if (len != 4) return false;
  } else if (t == type::AAAA) {
    if (len != 16) return false;
  } else if (t == type::TXT) {
    for (size_t i = off; i < end; i += 1 + msg[i]) {
      if (i + 1 + msg[i] > end) return false;
    }
  } else if (t == type::OPT) {
    for (size_t i = off; i < end;) {
      if (i + 4 > end) return false;
      const size_t l = get16(msg + i + 2);
      if (i + 4 + l > end) return false;
      i += 4 + l;
    }
  }
  const auto lay = layoutOf(t);
  if (!lay) {
    if (out) out->assign(reinterpret_cast<const char*>(msg + off), len);
    return true;
  }
  size_t pos = off;
  if (pos + lay->prefix > end) return false;
  if (out) out->assign(reinterpret_cast<const char*>(msg + pos), lay->prefix);
  pos += lay->prefix;
  for (int i = 0; i < lay->charStrs; ++i) {
    if (pos >= end || pos + 1 + msg[pos] > end) return false;
    if (out) out->append(reinterpret_cast<const char*>(msg + pos), 1 + msg[pos]);
    pos += 1 + msg[pos];
  }
  uint8_t buf[kMaxName];
  for (int i = 0; i < lay->names; ++i) {
    size_t l = 0;
    // A name may not run past its record's rdata.
    if (!readName(msg, end, pos, buf, l)) return false;
    if (out) out->append(reinterpret_cast<const char*>(buf), l);
  }
  if (pos + lay->suffix != end) return false;
  if (out) out->append(reinterpret_cast<const char*>(msg + pos), lay->suffix);
  (void)n;
  return true;
}

bool readSection(const uint8_t* p, size_t n, size_t& off, uint16_t count, std::vector<RR>* sec) {
  if (sec) sec->reserve(std::min<size_t>(count, (n - std::min(n, off)) / 11 + 1));
  uint8_t buf[kMaxName];
  for (uint16_t i = 0; i < count; ++i) {
    size_t l = 0;
    if (!readName(p, n, off, buf, l)) return false;
    if (off + 10 > n) return false;
    const uint16_t t = get16(p + off);
    const uint16_t rdlen = get16(p + off + 8);
    const size_t start = off + 10, end = start + rdlen;
    if (end > n) return false;
    if (sec) {
      RR& rr = sec->emplace_back();
      rr.name = Name::fromValidWire({reinterpret_cast<const char*>(buf), l});
      rr.type = t;
      rr.cls = get16(p + off + 2);
      rr.ttl = get32(p + off + 4);
      if (!readRdata(p, n, start, end, t, &rr.rdata)) return false;
    } else if (!readRdata(p, n, start, end, t, nullptr)) {
      return false;
    }
    off = end;
  }
  return true;
}

bool parseImpl(const uint8_t* p, size_t n, Message* m) {
  if (n < kHeaderSize) return false;
  const uint16_t qd = get16(p + 4), an = get16(p + 6), ns = get16(p + 8), ar = get16(p + 10);
  if (m) m->hdr = Header::fromWire(get16(p), get16(p + 2));
  size_t off = kHeaderSize;
  uint8_t buf[kMaxName];
  if (m) m->question.reserve(std::min<size_t>(qd, (n - off) / 5 + 1));
  for (uint16_t i = 0; i < qd; ++i) {
    size_t l = 0;
    if (!readName(p, n, off, buf, l) || off + 4 > n) return false;
    if (m) {
      m->question.push_back(
          Question{Name::fromValidWire({reinterpret_cast<const char*>(buf), l}), get16(p + off), get16(p + off + 2)});
    }
    off += 4;
  }
  return readSection(p, n, off, an, m ? &m->answer : nullptr) &&
         readSection(p, n, off, ns, m ? &m->authority : nullptr) &&
         readSection(p, n, off, ar, m ? &m->additional : nullptr);
  // Bytes after the last record are ignored.
}

// Writes messages, compressing names through a small open-addressing table
// from the hash of a name suffix to where it was written. Suffixes match
// byte for byte, letter case included, so every name reads back exactly as
// it was given (a client that varies the case of its question sees its own
// spelling, and a forwarded answer keeps the upstream's).
class Packer {
 public:
  Packer(std::vector<uint8_t>& out, bool compress) : out_(out), compress_(compress) {
    if (compress_) table_.assign(64, Slot{});
  }

  void u16(uint16_t v) { out_.push_back(uint8_t(v >> 8)), out_.push_back(uint8_t(v)); }
  void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  void name(const uint8_t* w, size_t len, bool mayCompress) {
    const bool c = compress_ && mayCompress;
    size_t i = 0;
    while (i < len && w[i] != 0) {
      if (c) {
        const uint32_t h = hash(w + i, len - i);
        if (const auto at = find(h, w + i, len - i)) {
          u16(uint16_t(0xC000 | *at));
          return;
        }
        if (out_.size() <= kMaxPointerTarget) insert(h, uint16_t(out_.size()));
      } else if (compress_ && out_.size() <= kMaxPointerTarget) {
        // Not compressed itself, but later names may point here.
        insert(hash(w + i, len - i), uint16_t(out_.size()));
      }
      bytes(w + i, 1 + w[i]);
      i += 1 + w[i];
    }
    out_.push_back(0);
  }
  void name(const Name& n, bool mayCompress) {
    name(reinterpret_cast<const uint8_t*>(n.wire().data()), n.wire().size(), mayCompress);
  }

  void question(const Question& q) {
    name(q.name, true);
    u16(q.type);
    u16(q.cls);
  }

  bool rr(const RR& r) {
    name(r.name, true);
    u16(r.type);
    u16(r.cls);
    u32(r.ttl);
    const size_t lenAt = out_.size();
    u16(0);
    const auto lay = layoutOf(r.type);
    if (compress_ && lay && lay->compress && rdataNames(r, *lay)) {
      const auto* d = reinterpret_cast<const uint8_t*>(r.rdata.data());
      size_t pos = 0;
      bytes(d, lay->prefix);
      pos += lay->prefix;
      for (int i = 0; i < lay->names; ++i) {
        const size_t l = wireNameLen(d + pos, r.rdata.size() - pos);
        name(d + pos, l, true);
        pos += l;
      }
      bytes(d + pos, r.rdata.size() - pos);
    } else {
      bytes(r.rdata.data(), r.rdata.size());
    }
    const size_t rdlen = out_.size() - lenAt - 2;
    if (rdlen > 0xFFFF) return false;
    out_[lenAt] = uint8_t(rdlen >> 8);
    out_[lenAt + 1] = uint8_t(rdlen);
    return true;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint16_t off = 0;
    bool used = false;
  };

  // Whether the rdata holds well-formed names where its layout says.
  static bool rdataNames(const RR& r, const Layout& lay) {
    const auto* d = reinterpret_cast<const uint8_t*>(r.rdata.data());
    size_t pos = lay.prefix;
    if (pos > r.rdata.size()) return false;
    for (int i = 0; i < lay.names; ++i) {
      const size_t l = wireNameLen(d + pos, r.rdata.size() - pos);
      if (l == 0) return false;
      pos += l;
    }
    return pos + lay.suffix == r.rdata.size();
  }

  static uint32_t hash(const uint8_t* w, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ w[i]) * 16777619u;
    return h;
  }

  // Whether the name written at `at` in the output equals the uncompressed
  // suffix `w`.
  bool matches(size_t at, const uint8_t* w, size_t n) const {
    size_t i = 0;
    for (int hops = 0; hops <= int(kMaxPointerHops);) {
      const uint8_t b = out_[at];
      if ((b & 0xC0) == 0xC0) {
        at = size_t(b & 0x3F) << 8 | out_[at + 1];
        ++hops;
        continue;
      }
      if (i >= n || w[i] != b) return false;
      if (b == 0) return true;
      for (size_t k = 1; k <= b; ++k) {
        if (out_[at + k] != w[i + k]) return false;
      }
      i += 1 + b;
      at += 1 + b;
    }
    return false;
  }

  std::optional<uint16_t> find(uint32_t h, const uint8_t* w, size_t n) const {
    const size_t mask = table_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = table_[i];
      if (!s.used) return std::nullopt;
      if (s.hash == h && matches(s.off, w, n)) return s.off;
    }
  }

  void insert(uint32_t h, uint16_t off) {
    if ((count_ + 1) * 2 > table_.size()) grow();
    const size_t mask = table_.size() - 1;
    size_t i = h & mask;
    while (table_[i].used) i = (i + 1) & mask;
    table_[i] = Slot{h, off, true};
    ++count_;
  }

  void grow() {
    std::vector<Slot> old(table_.size() * 2);
    old.swap(table_);
    const size_t mask = table_.size() - 1;
    for (const Slot& s : old) {
      if (!s.used) continue;
      size_t i = s.hash & mask;
      while (table_[i].used) i = (i + 1) & mask;
      table_[i] = s;
    }
  }

  std::vector<uint8_t>& out_;
  bool compress_;
  std::vector<Slot> table_;
  size_t count_ = 0;
};

void putHeader(Packer& pk, const Message& m) {
  pk.u16(m.hdr.id);
  pk.u16(m.hdr.flags());
  pk.u16(uint16_t(m.question.size()));
  pk.u16(uint16_t(m.answer.size()));
  pk.u16(uint16_t(m.authority.size()));
  pk.u16(uint16_t(m.additional.size()));
}

}  // namespace

uint16_t Header::flags() const {
  return uint16_t((qr ? 0x8000 : 0) | (opcode & 0xF) << 11 | (aa ? 0x0400 : 0) | (tc ? 0x0200 : 0) |
                  (rd ? 0x0100 : 0) | (ra ? 0x0080 : 0) | (z ? 0x0040 : 0) | (ad ? 0x0020 : 0) |
                  (cd ? 0x0010 : 0) | (rcode & 0xF));
}

Header Header::fromWire(uint16_t id, uint16_t f) {
  Header h;
  h.id = id;
  h.qr = f & 0x8000;
  h.opcode = uint8_t(f >> 11 & 0xF);
  h.aa = f & 0x0400;
  h.tc = f & 0x0200;
  h.rd = f & 0x0100;
  h.ra = f & 0x0080;
  h.z = f & 0x0040;
  h.ad = f & 0x0020;
  h.cd = f & 0x0010;
  h.rcode = uint8_t(f & 0xF);
  return h;
}

Name::Name() : wire_(1, '\0') {}

Result<Name> Name::fromText(std::string_view text) {
  if (text.empty()) return Error::New("empty domain name");
  if (text == ".") return Name();
  std::string w;
  w.reserve(text.size() + 2);
  size_t labelAt = 0;
  w.push_back(0);
  auto closeLabel = [&]() -> bool {
    const size_t l = w.size() - labelAt - 1;
    if (l == 0 || l > kMaxLabel) return false;
    w[labelAt] = char(l);
    labelAt = w.size();
    w.push_back(0);
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (!closeLabel()) return Error::New("bad domain name " + std::string(text) + ": empty or long label");
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Error::New("bad escape in domain name");
      if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return Error::New("bad escape in domain name");
        c = char(v);
        i += 3;
      } else {
        c = text[++i];
      }
    }
    w.push_back(c);
  }
  if (w.size() - labelAt - 1 > 0 && !closeLabel()) {
    return Error::New("bad domain name " + std::string(text) + ": long label");
  }
  // `w` now ends with the empty label that closes the name.
  if (w.size() > kMaxName) return Error::New("domain name too long");
  return Name(std::move(w));
}

size_t nameText(const uint8_t* w, size_t len, char* out) {
  size_t o = 0;
  size_t i = 0;
  if (len == 0 || w[0] == 0) {
    out[0] = '.';
    return 1;
  }
  while (i < len && w[i] != 0) {
    const size_t l = w[i];
    for (size_t k = i + 1; k <= i + l && k < len; ++k) {
      const uint8_t c = w[k];
      if (c == '.' || c == '\\') {
        out[o++] = '\\';
        out[o++] = char(c);
      } else if (c < 0x21 || c > 0x7E) {
        out[o++] = '\\';
        out[o++] = char('0' + c / 100);
        out[o++] = char('0' + c / 10 % 10);
        out[o++] = char('0' + c % 10);
      } else {
        out[o++] = char(c);
      }
    }
    out[o++] = '.';
    i += 1 + l;
  }
  return o;
}

std::string Name::text() const {
  char buf[kMaxNameText];
  const size_t n = nameText(reinterpret_cast<const uint8_t*>(wire_.data()), wire_.size(), buf);
  return std::string(buf, n);
}

bool Name::equalFold(const Name& o) const {
  if (wire_.size() != o.wire_.size()) return false;
  for (size_t i = 0; i < wire_.size(); ++i) {
    if (lower(uint8_t(wire_[i])) != lower(uint8_t(o.wire_[i]))) return false;
  }
  return true;
}

RR RR::makeA(Name owner, uint32_t ttl, std::array<uint8_t, 4> ip) {
  return RR{std::move(owner), type::A, kClassIN, ttl, std::string(ip.begin(), ip.end())};
}
RR RR::makeAAAA(Name owner, uint32_t ttl, std::array<uint8_t, 16> ip) {
  return RR{std::move(owner), type::AAAA, kClassIN, ttl, std::string(ip.begin(), ip.end())};
}
RR RR::makeCNAME(Name owner, uint32_t ttl, const Name& target) {
  return RR{std::move(owner), type::CNAME, kClassIN, ttl, target.wire()};
}
Result<RR> RR::makeTXT(Name owner, uint32_t ttl, const std::vector<std::string>& strings) {
  std::string d;
  for (const auto& s : strings) {
    if (s.size() > 255) return Error::New("TXT string longer than 255 bytes");
    d.push_back(char(s.size()));
    d += s;
  }
  if (d.size() > 0xFFFF) return Error::New("TXT record too long");
  return RR{std::move(owner), type::TXT, kClassIN, ttl, std::move(d)};
}
RR RR::makeOPT(uint16_t udpSize, bool dnssecOk) {
  return RR{Name(), type::OPT, udpSize, dnssecOk ? 0x8000u : 0u, {}};
}

std::optional<std::array<uint8_t, 4>> RR::a() const {
  if (type != type::A || rdata.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> ip;
  std::memcpy(ip.data(), rdata.data(), 4);
  return ip;
}
std::optional<std::array<uint8_t, 16>> RR::aaaa() const {
  if (type != type::AAAA || rdata.size() != 16) return std::nullopt;
  std::array<uint8_t, 16> ip;
  std::memcpy(ip.data(), rdata.data(), 16);
  return ip;
}
std::optional<Name> RR::cnameTarget() const {
  if (type != type::CNAME) return std::nullopt;
  const size_t l = wireNameLen(reinterpret_cast<const uint8_t*>(rdata.data()), rdata.size());
  if (l == 0 || l != rdata.size()) return std::nullopt;
  return Name::fromValidWire(rdata);
}
std::optional<std::vector<std::string>> RR::txt() const {
  if (type != type::TXT) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < rdata.size();) {
    const size_t l = uint8_t(rdata[i]);
    if (i + 1 + l > rdata.size()) return std::nullopt;
    out.emplace_back(rdata.substr(i + 1, l));
    i += 1 + l;
  }
  return out;
}

const RR* Message::opt() const {
  for (const RR& r : additional) {
    if (r.type == type::OPT) return &r;
  }
  return nullptr;
}

size_t Message::udpSize() const {
  const RR* o = opt();
  return o ? std::max<size_t>(kMinUdpSize, o->cls) : kMinUdpSize;
}

Result<Message> parse(std::span<const uint8_t> wire) {
  Message m;
  if (!parseImpl(wire.data(), wire.size(), &m)) return Error::New("dns: bad or truncated message");
  return m;
}

bool validate(std::span<const uint8_t> wire) { return parseImpl(wire.data(), wire.size(), nullptr); }

Error pack(const Message& m, bool compress, std::vector<uint8_t>& out) {
  out.clear();
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      m.additional.size() > 0xFFFF) {
    return Error::New("dns: too many records");
  }
  Packer pk(out, compress);
  putHeader(pk, m);
  for (const auto& q : m.question) pk.question(q);
  for (const auto* sec : {&m.answer, &m.authority, &m.additional}) {
    for (const RR& r : *sec) {
      if (!pk.rr(r)) return Error::New("dns: rdata too long");
    }
  }
  if (out.size() > kMaxMessage) return Error::New("dns: message too long");
  return {};
}

Result<std::vector<uint8_t>> pack(const Message& m, bool compress) {
  std::vector<uint8_t> out;
  if (Error e = pack(m, compress, out)) return e;
  return out;
}

size_t packedSize(const Message& m) {
  std::vector<uint8_t> out;
  (void)pack(m, true, out);
  return out.size();
}

void truncate(Message& m, size_t size) {
  size = std::clamp(size, kMinUdpSize, kMaxMessage);
  if (packedSize(m) <= size) return;

  std::optional<RR> opt;
  for (auto it = m.additional.begin(); it != m.additional.end(); ++it) {
    if (it->type == type::OPT) {
      opt = std::move(*it);
      m.additional.erase(it);
      break;
    }
  }
  size_t limit = size;
  if (opt) {
    const size_t optLen = opt->name.wire().size() + 10 + opt->rdata.size();
    limit = limit > optLen ? limit - optLen : 0;
  }

  // Pack record by record; the first record that does not fit ends the
  // message. Compression of the kept records is the same when the result is
  // packed again, so the packed result fits too.
  std::vector<uint8_t> buf;
  buf.reserve(size + 512);
  Packer pk(buf, true);
  putHeader(pk, m);
  for (const auto& q : m.question) pk.question(q);
  bool full = buf.size() > limit;
  bool dropped = false;
  for (auto* sec : {&m.answer, &m.authority, &m.additional}) {
    size_t keep = 0;
    while (!full && keep < sec->size()) {
      pk.rr((*sec)[keep]);
      if (buf.size() > limit) {
        full = true;
        break;
      }
      ++keep;
    }
    if (keep < sec->size()) {
      dropped = true;
      sec->resize(keep);
    }
  }
  m.hdr.tc = m.hdr.tc || dropped;
  if (opt) m.additional.push_back(std::move(*opt));
}

}  // namespace velmo::dns
