// The wire codec: round trips, compression, strict limits and truncation,
// and a comparison with an independent decoder (dnspython).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>

#include "dns_fixture.h"
#include "support/test_support.h"

namespace velmo::dns {
namespace {

using testing::N;

// A failed pack is recorded as a test failure and yields an empty vector. ASSERT macros cannot be
// used here because they return void.
std::vector<uint8_t> packed(const Message& m, bool compress) {
  auto r = pack(m, compress);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// Taking ints lets numbers such as 0xC0 and letters such as 'w' stand in one list without a cast
// for each.
std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}

// Names with common endings give the compressor something to share, and the record types cover
// names as owners, names inside rdata, and rdata without names. The round trip and the prefix test
// both use this message.
Message sample() {
  Message m = testing::query("www.Example.com", type::A, 0xBEEF);
  m.hdr.qr = m.hdr.ra = m.hdr.ad = true;
  m.answer.push_back(RR::makeCNAME(N("www.Example.com"), 3600, N("cdn.example.net")));
  m.answer.push_back(RR::makeA(N("cdn.example.net"), 20, {192, 0, 2, 7}));
  m.answer.push_back(RR::makeAAAA(N("cdn.example.net"), 20, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The empty string in the middle must not be lost, and 255 is the longest string that the single
  // length byte can describe.
  m.answer.push_back(*RR::makeTXT(N("example.com"), 5, {"v=spf1 -all", "", std::string(255, 'x')}));
  // SOA and MX carry names in their rdata.
  RR soa{N("example.com"), type::SOA, kClassIN, 900, N("ns1.example.com").wire() + N("hostmaster.example.com").wire() +
                                                       std::string(20, '\x01')};
  m.authority.push_back(soa);
  // The explicit length 2 is needed because the preference starts with a zero byte, where a plain
  // C string would end.
  m.additional.push_back(RR{N("example.com"), type::MX, kClassIN, 60, std::string("\x00\x0a", 2) + N("mail.example.com").wire()});
  m.additional.push_back(RR::makeOPT(1232, true));
  return m;
}

TEST(Codec, RoundTripsWithAndWithoutCompression) {
  const Message m = sample();
  const auto plain = packed(m, false);
  const auto small = packed(m, true);
  EXPECT_LT(small.size(), plain.size());
  for (const auto* wire : {&plain, &small}) {
    auto back = parse(*wire);
    ASSERT_TRUE(back.ok());
    // Parsed back, the message packs to exactly the uncompressed original.
    EXPECT_EQ(packed(*back, false), plain);
    // A byte comparison alone would miss a mistake that pack and parse make in the same way, so
    // single fields are checked against known values too.
    EXPECT_EQ(back->hdr.id, 0xBEEF);
    EXPECT_TRUE(back->hdr.qr && back->hdr.ra && back->hdr.ad && back->hdr.rd);
    EXPECT_EQ(back->question[0].name.text(), "www.Example.com.");  // case kept
    EXPECT_EQ(back->answer[0].cnameTarget()->text(), "cdn.example.net.");
    EXPECT_EQ(testing::ipText(back->answer[1]), "192.0.2.7");
    EXPECT_EQ(testing::ipText(back->answer[2]), "2001:db8::1");
    EXPECT_EQ(back->answer[3].txt()->at(2), std::string(255, 'x'));
    ASSERT_NE(back->opt(), nullptr);
    EXPECT_EQ(back->udpSize(), 1232u);
  }
}

TEST(Codec, ExpandsCompressedNamesInsideRdata) {
  // Reply to www.example.com A whose CNAME rdata is a pointer to the question
  // name plus one label; re-packed elsewhere the name must stay whole.
  auto wire = bytes({0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                     3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1,
                     0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xC0, 16});
  // The header takes 12 bytes, so the question name starts at offset 12 and its "example" label at
  // 16. The rdata is 6 bytes long: "cdn" with its length byte, then a pointer to 16, which reads
  // as cdn.example.com.
  auto m = parse(wire);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->answer[0].name.text(), "www.example.com.");
  EXPECT_EQ(m->answer[0].cnameTarget()->text(), "cdn.example.com.");
  // This message has no question, so offset 16 holds something else here. A pointer copied along
  // with the raw rdata would now lead to the wrong bytes.
  Message other;
  other.answer.push_back(m->answer[0]);
  auto again = parse(packed(other, true));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->answer[0].cnameTarget()->text(), "cdn.example.com.");
}

TEST(Codec, RejectsBadPointersAndExtendedLabels) {
  // The header announces one question, and the body begins at offset 12. A pointer of 0xC0, 12 at
  // the start of the body therefore names itself, and one of 0xC0, 16 points forward.
  const std::vector<uint8_t> hdr = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // In the case of the loop through a label, the pointer sits at 14 and goes back to 12. It does
  // point backward, yet following it would never end, so a check of the direction from the
  // pointer's own place is not enough.
  auto with = [&](std::initializer_list<int> body) {
    auto v = hdr;
    for (int b : body) v.push_back(uint8_t(b));
    return v;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"forward pointer", with({0xC0, 16, 0, 1, 0, 1, 1, 'a', 0})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"loop through a label", with({1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer past the end", with({0xC0, 0xFF, 0, 1, 0, 1})},
      {"pointer cut in half", with({0xC0})},
      {"extended label type 0x40", with({0x41, 'a', 0, 0, 1, 0, 1})},
      {"label running past the end", with({5, 'a', 'b'})},
      {"question without type and class", with({1, 'a', 0, 0, 1})},
  };
  for (const auto& c : cases) {
    // parse and validate are asked about the same bytes, since both must refuse what the other
    // refuses.
    EXPECT_FALSE(parse(c.wire).ok()) << c.what;
    EXPECT_FALSE(validate(c.wire)) << c.what;
  }
  // A backward pointer is fine.
  auto good = with({1, 'a', 0, 0, 1, 0, 1});
  // Byte 5 is the low half of the question count. Without this change the six bytes added below
  // would not be read as a second question.
  good[5] = 2;  // two questions; the second is a pointer to the first name
  for (int b : {0xC0, 12, 0, 1, 0, 1}) good.push_back(uint8_t(b));
  ASSERT_TRUE(parse(good).ok());
  EXPECT_EQ(parse(good)->question[1].name.text(), "a.");
}

TEST(Codec, EveryStrictPrefixOfAMessageIsRejected) {
  const auto wire = packed(sample(), true);
  // Starting at 0 includes the empty input. The header's counts promise more records than a cut
  // message holds, so the codec must notice the missing end wherever the cut falls.
  for (size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(validate({wire.data(), n})) << n;
  }
  // The whole message passes, which shows that the refusals above come from the cuts and not from
  // the sample.
  EXPECT_TRUE(validate(wire));
}

TEST(Codec, RdataMustMatchItsType) {
  // packed() expects success, so pack has to carry the malformed rdata through. Each refusal below
  // is then the work of parse.
  Message m = testing::query("a.test", type::A);
  m.answer.push_back(RR{N("a.test"), type::A, kClassIN, 1, "abc"});          // A with 3 bytes
  EXPECT_FALSE(parse(packed(m, false)).ok());
  // The length byte says 5 but only three letters follow. The literal is split because \x would
  // otherwise take the letters "abc" as more hex digits.
  m.answer[0] = RR{N("a.test"), type::TXT, kClassIN, 1, std::string("\x05" "abc", 4)};  // string overruns
  EXPECT_FALSE(parse(packed(m, false)).ok());
  // The two preference bytes are followed by a label length of 1 and no letter.
  m.answer[0] = RR{N("a.test"), type::MX, kClassIN, 1, std::string("\x00\x01\x01", 3)};  // name cut
  EXPECT_FALSE(parse(packed(m, false)).ok());
  // Both names are whole here, so the single missing byte of the fixed part is the only defect.
  m.answer[0] = RR{N("a.test"), type::SOA, kClassIN, 1, N("a").wire() + N("b").wire() + std::string(19, 'x')};
  EXPECT_FALSE(parse(packed(m, false)).ok());  // SOA needs 20 fixed bytes
}

TEST(Codec, NameLengthLimits) {
  const std::string l63(63, 'a'), l64(64, 'a');
  EXPECT_TRUE(Name::fromText(l63 + ".test").ok());
  EXPECT_FALSE(Name::fromText(l64 + ".test").ok());
  EXPECT_FALSE(Name::fromText("a..test").ok());
  EXPECT_FALSE(Name::fromText("").ok());
  // The root name has no labels, so its wire form is just the closing zero byte.
  EXPECT_EQ(Name::fromText(".")->wire(), std::string(1, '\0'));
  // 4 labels of 63 plus one of 1: 4*64 + 2 + 1 = 259 wire bytes; 3*64 + 61 + 2 = 255.
  const std::string at255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_TRUE(Name::fromText(at255).ok());
  EXPECT_EQ(Name::fromText(at255)->wire().size(), 255u);
  // One more letter makes the last label 62 long and the name 256 bytes, just over the limit. The
  // next line goes over it with a new label instead.
  EXPECT_FALSE(Name::fromText(at255 + "b").ok());
  EXPECT_FALSE(Name::fromText(at255 + ".b").ok());
  // Escapes: a dot inside a label and a raw byte survive a round trip.
  auto esc = Name::fromText("a\\.b\\255.test");
  ASSERT_TRUE(esc.ok());
  // The sum is a length byte, four bytes for a, the dot, b and 255, another length byte, "test"
  // and the closing zero. Each escape counts as one byte: \255 is the decimal value of a single
  // byte.
  EXPECT_EQ(esc->wire().size(), 1 + 4 + 1 + 4 + 1u);
  EXPECT_EQ(esc->text(), "a\\.b\\255.test.");

  // On the wire: a 256-byte name built from pointers is refused too.
  std::vector<uint8_t> w = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto name255 = *Name::fromText(at255);
  // The name goes straight after the 12-byte header, so the pointer 0xC0, 12 used below leads to
  // its start.
  w.insert(w.end(), name255.wire().begin(), name255.wire().end());
  for (int b : {0, 1, 0, 1}) w.push_back(uint8_t(b));
  EXPECT_TRUE(validate(w)) << "one question of 255 bytes";
  w[5] = 2;
  // The message grows by only 8 bytes, but the second name expands to the label "x" plus all 255
  // bytes. The limit must therefore be applied to the expanded name and not to the bytes it takes
  // in the message.
  for (int b : {1, int('x'), 0xC0, 12, 0, 1, 0, 1}) w.push_back(uint8_t(b));  // "x." + 255 bytes
  EXPECT_FALSE(validate(w));
}

// ---- truncation ----

Message bigReply(size_t records, bool edns) {
  Message m = testing::query("large.test", type::A);
  m.hdr.qr = true;
  for (size_t i = 0; i < records; ++i) {
    // The last two address bytes hold the record's index, so a test can tell from the address
    // alone whether the order was kept.
    m.answer.push_back(RR::makeA(N("large.test"), 60, {10, 0, uint8_t(i >> 8), uint8_t(i)}));
  }
  // One authority record lets the tests see that a cut drops this section before it drops answers
  // that fit.
  m.authority.push_back(RR{N("test"), type::NS, kClassIN, 60, N("ns.test").wire()});
  if (edns) m.additional.push_back(RR::makeOPT(4096));
  return m;
}

TEST(Truncate, KeepsWholeRecordsInOrderAndTheOptRecord) {
  const struct {
    size_t size;
    bool edns;
    size_t limit;  // the size the result must fit
    bool cut;
  } cases[] = {
      {512, false, 512, true},
      {300, false, 512, true},  // below 512 counts as 512
      {0, true, 512, true},
      {4096, true, 4096, false},
      {700, true, 700, false},
  };
  for (const auto& c : cases) {
    // Compressed, an A record takes 16 bytes: 2 for the pointer, 10 fixed and 4 of address. Header
    // and question take 28, so without an OPT record a limit of 512 holds 30 answers, which is 508
    // bytes.
    Message m = bigReply(40, c.edns);  // ~700 bytes compressed
    truncate(m, c.size);
    const auto wire = packed(m, true);
    EXPECT_LE(wire.size(), c.limit) << c.size;
    EXPECT_EQ(m.hdr.tc, c.cut) << c.size;
    EXPECT_EQ(m.opt() != nullptr, c.edns) << c.size;
    if (c.cut) {
      // As many answers as fit: one more would not have.
      EXPECT_LT(m.answer.size(), 40u);
      EXPECT_TRUE(m.authority.empty());  // answers come first
      // 16 is the size of one more answer. At 30 answers without OPT, 508 + 16 is 524 and over the
      // limit, so stopping earlier than necessary would fail here.
      EXPECT_GT(wire.size() + 16, c.limit) << c.size;
      for (size_t i = 0; i < m.answer.size(); ++i) EXPECT_EQ(uint8_t(m.answer[i].rdata[3]), uint8_t(i));
    } else {
      EXPECT_EQ(m.answer.size(), 40u);
      EXPECT_EQ(m.authority.size(), 1u);
    }
  }
}

TEST(Truncate, FittingMessageIsUntouchedAndUpstreamTcKept) {
  Message m = bigReply(3, false);
  const auto before = packed(m, false);
  truncate(m, 512);
  EXPECT_EQ(packed(m, false), before);
  EXPECT_FALSE(m.hdr.tc);
  m.hdr.tc = true;  // an upstream's TC stays
  // The message fits, so this call has nothing to cut. It must also leave the flag alone, because
  // truncate may set TC but not clear it.
  truncate(m, 512);
  EXPECT_TRUE(m.hdr.tc);
}

// ---- an independent decoder ----

// dnspython builds a corpus of real-looking replies (with its own
// compression); we parse each, describe it, and re-pack it; dnspython then
// parses our packing and must find the same message.
TEST(Codec, AgreesWithDnspython) {
  // A missing Python and a missing module both give a status other than 0, and the test is skipped
  // instead of failing.
  if (::system("/usr/bin/python3 -c 'import dns.message' 2>/dev/null") != 0) GTEST_SKIP() << "no dnspython";
  velmo::testing::TempDir dir;
  const std::string gen = dir.file("gen.py"), check = dir.file("check.py");
  velmo::testing::writeAll(gen, R"PY(
import dns.message, dns.rrset, dns.rdatatype, dns.flags, dns.edns, sys
def mk(qname, qtype, recs, auth=(), add=(), rcode=0, edns=None, flags=0):
    q = dns.message.make_query(qname, qtype, use_edns=edns)
    r = dns.message.make_response(q)
    r.flags |= flags
    r.set_rcode(rcode)
    for sec, items in ((r.answer, recs), (r.authority, auth), (r.additional, add)):
        for name, ttl, t, datas in items:
            sec.append(dns.rrset.from_text_list(name, ttl, 'IN', t, datas))
    return r
corpus = [
  mk('www.example.com.', 'A', [('www.example.com.', 300, 'CNAME', ['www.example.com.edgekey.net.']),
        ('www.example.com.edgekey.net.', 60, 'CNAME', ['e1234.a.akamaiedge.net.']),
        ('e1234.a.akamaiedge.net.', 20, 'A', ['23.45.67.89', '23.45.67.90'])]),
  mk('example.org.', 'MX', [('example.org.', 3600, 'MX', ['10 mail.example.org.', '20 mx2.Example.ORG.'])],
     add=[('mail.example.org.', 3600, 'A', ['192.0.2.25']), ('mail.example.org.', 3600, 'AAAA', ['2001:db8::25'])]),
  mk('nope.example.net.', 'A', [], auth=[('example.net.', 900, 'SOA',
        ['ns1.example.net. hostmaster.example.net. 2024010101 7200 3600 1209600 300'])], rcode=3),
  mk('example.com.', 'TXT', [('example.com.', 300, 'TXT', ['"v=spf1 include:_spf.example.com ~all"', '"a" "b" ""'])], edns=0),
  mk('_sip._tcp.example.com.', 'SRV', [('_sip._tcp.example.com.', 60, 'SRV', ['10 60 5060 sip.example.com.'])]),
  mk('4.3.2.1.in-addr.arpa.', 'PTR', [('4.3.2.1.in-addr.arpa.', 86400, 'PTR', ['host.example.com.'])]),
  mk('example.com.', 'NS', [('example.com.', 172800, 'NS', ['a.iana-servers.net.', 'b.iana-servers.net.'])],
     add=[('a.iana-servers.net.', 172800, 'A', ['199.43.135.53'])], edns=0, flags=dns.flags.AD),
  mk('ipv6.example.com.', 'AAAA', [('ipv6.example.com.', 86400, 'AAAA', ['2606:2800:220:1:248:1893:25c8:1946'])], edns=0),
  mk('caa.example.com.', 'CAA', [('caa.example.com.', 300, 'CAA', ['0 issue "letsencrypt.org"'])]),
]
for m in corpus:
    w = m.to_wire()
    print(w.hex())
)PY");
  // The checker compares the text forms as well as the messages, because dnspython treats names
  // that differ only in letter case as equal while their text keeps the case.
  velmo::testing::writeAll(check, R"PY(
import dns.message, sys
ok = 0
for line in open(sys.argv[1]):
    orig, ours = line.split()
    a = dns.message.from_wire(bytes.fromhex(orig))
    b = dns.message.from_wire(bytes.fromhex(ours))
    if a != b or a.to_text() != b.to_text():
        print('DIFF', a.to_text(), '----', b.to_text(), sep='\n')
        sys.exit(1)
    ok += 1
print('same', ok)
)PY");
  const std::string corpus = testing::sh("/usr/bin/python3 " + gen);
  std::istringstream in(corpus);
  auto fromHex = [](const std::string& h) {
    std::vector<uint8_t> v;
    // The bound i + 1 makes sure that two digits are left for each byte; a single digit at the end
    // is ignored.
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
  };
  auto toHex = [](const std::vector<uint8_t>& v) {
    std::string s;
    for (uint8_t b : v) s += fmt::format("{:02x}", b);
    return s;
  };
  std::ofstream pairs(dir.file("pairs.txt"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    const auto wire = fromHex(line);
    auto m = parse(wire);
    ASSERT_TRUE(m.ok()) << line;
    // Each message is packed both ways and paired with the original line, so nine messages give
    // the eighteen pairs expected at the end.
    for (bool compress : {true, false}) pairs << line << ' ' << toHex(packed(*m, compress)) << '\n';
    ++n;
  }
  // Closing writes out what is still buffered; the checker is another process and must find the
  // complete file.
  pairs.close();
  // Without this count, a generator that printed nothing would leave the loop with no work and no
  // failure.
  ASSERT_EQ(n, 9);
  // Joining stderr to the output puts a Python traceback into the verdict, so a crash of the
  // checker shows up in the failed comparison.
  const std::string verdict = testing::sh("/usr/bin/python3 " + check + " " + dir.file("pairs.txt") + " 2>&1");
  EXPECT_EQ(verdict, "same 18\n");
}

}  // namespace
}  // namespace velmo::dns
