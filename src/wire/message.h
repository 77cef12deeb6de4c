// The DNS wire codec: header, questions, resource records with opaque rdata,
// names with compression, EDNS0, packing and truncation to a size.
//
// Names are held in uncompressed wire form with their letter case as received.
// Rdata is held uncompressed: names inside the rdata of the types that may be
// compressed on the wire (CNAME, NS, PTR, MX, SOA, ...) are expanded when a
// message is parsed, so a parsed record can be packed into any other message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/limits.h"

namespace velmo::dns {

namespace type {
inline constexpr uint16_t A = 1, NS = 2, MD = 3, MF = 4, CNAME = 5, SOA = 6, MB = 7, MG = 8,
                          MR = 9, PTR = 12, MINFO = 14, MX = 15, TXT = 16, RP = 17,
                          AFSDB = 18, RT = 21, PX = 26, AAAA = 28, SRV = 33, NAPTR = 35,
                          KX = 36, DNAME = 39, OPT = 41;
}
inline constexpr uint16_t kClassIN = 1;

namespace opcode {
inline constexpr uint8_t Query = 0, Notify = 4;
}
namespace rcode {
inline constexpr uint8_t NoError = 0, FormErr = 1, ServFail = 2, NXDomain = 3, NotImp = 4,
                         Refused = 5;
}

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;  // 4 bits
  bool aa = false, tc = false, rd = false, ra = false, z = false, ad = false, cd = false;
  uint8_t rcode = 0;  // low 4 bits on the wire

  uint16_t flags() const;
  static Header fromWire(uint16_t id, uint16_t flags);
};

// A domain name in uncompressed wire form ("\3www\7example\3com\0"), case kept.
class Name {
 public:
  Name();  // the root
  // Presentation text: labels separated by dots, trailing dot optional,
  // "\." "\\" and "\DDD" escapes. Fails on empty labels and length limits.
  static Result<Name> fromText(std::string_view text);
  // Takes a wire name that is already known to be valid (uncompressed, limits kept).
  static Name fromValidWire(std::string_view wire) { return Name(std::string(wire)); }

  const std::string& wire() const { return wire_; }
  // Presentation text with a trailing dot; "." for the root. Bytes outside
  // printable ASCII and the characters . and \ are escaped.
  std::string text() const;
  bool equalFold(const Name& o) const;
  bool operator==(const Name& o) const { return wire_ == o.wire_; }

 private:
  explicit Name(std::string w) : wire_(std::move(w)) {}
  std::string wire_;
};

// Writes the presentation text of an uncompressed wire name into `out`
// (at least kMaxNameText bytes); returns its length. Allocation free.
size_t nameText(const uint8_t* wire, size_t len, char* out);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
};

struct RR {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // for OPT: the UDP payload size
  uint32_t ttl = 0;         // for OPT: extended rcode, version and flags
  std::string rdata;        // uncompressed

  static RR makeA(Name owner, uint32_t ttl, std::array<uint8_t, 4> ip);
  static RR makeAAAA(Name owner, uint32_t ttl, std::array<uint8_t, 16> ip);
  static RR makeCNAME(Name owner, uint32_t ttl, const Name& target);
  static Result<RR> makeTXT(Name owner, uint32_t ttl, const std::vector<std::string>& strings);
  static RR makeOPT(uint16_t udpSize, bool dnssecOk = false);

  std::optional<std::array<uint8_t, 4>> a() const;
  std::optional<std::array<uint8_t, 16>> aaaa() const;
  std::optional<Name> cnameTarget() const;
  std::optional<std::vector<std::string>> txt() const;
  uint16_t optUdpSize() const { return cls; }
};

struct Message {
  Header hdr;
  std::vector<Question> question;
  std::vector<RR> answer, authority, additional;

  // The EDNS0 OPT record of the additional section, or null.
  const RR* opt() const;
  // The UDP payload size a reply to this request may have: the OPT record's,
  // with anything below 512 counting as 512; 512 without EDNS0.
  size_t udpSize() const;
};

// Parses a whole message. Rejects truncated input, trailing garbage inside a
// record, bad compression pointers (forward, self, looping, out of range),
// labels over 63 bytes and names over 255 bytes.
Result<Message> parse(std::span<const uint8_t> wire);
// Checks that `wire` would parse, without building anything (no allocation).
bool validate(std::span<const uint8_t> wire);

// Packs `m` into `out` (replacing its contents). Fails only when a section
// or the whole message exceeds the wire format's limits.
Error pack(const Message& m, bool compress, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>> pack(const Message& m, bool compress = true);

// Cuts `m` so that, packed with compression, it fits in `size` bytes (a size
// below 512 counts as 512): whole records are kept in order answer,
// authority, additional while they fit; an OPT record the message carries is
// kept (moved last); TC is set when any record was dropped. A message that
// already fits is left as it is.
void truncate(Message& m, size_t size);

// The size of `m` packed with compression.
size_t packedSize(const Message& m);

}  // namespace velmo::dns
