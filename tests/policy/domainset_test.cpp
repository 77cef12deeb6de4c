#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "policy/domainset.h"
#include "policy/unicode.h"
#include "support/test_support.h"

namespace velmo {
namespace {

std::shared_ptr<const DomainSet> parse(const std::string& text) {
  auto r = ParseDomainList(std::string_view(text));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : nullptr;
}

TEST(PolicyDomainSet, HashNameIsFNV1a) {
  EXPECT_EQ(hashName(""), 14695981039346656037ULL);
  EXPECT_EQ(hashName("a"), 0xaf63dc4c8601ec8cULL);       // published FNV-1a test vector
  EXPECT_EQ(hashName("foobar"), 0x85944171f73967e8ULL);  // published FNV-1a test vector
}

TEST(PolicyDomainSet, NormalizeName) {
  const std::pair<std::string, std::string> cases[] = {
      {" Shop.Example.COM. ", "shop.example.com"},
      {".", ""},
      {"", ""},
      {"example.com..", "example.com."},
      {"\u00a0\u3000Example.Com\u2029", "example.com"},  // Unicode white space
      {"\u00c9COLE.FR", "\u00e9cole.fr"},                // Unicode lower-casing
      {"\u0391\u0392.GR.", "\u03b1\u03b2.gr"},
      {"a\xff.COM", "a\xef\xbf\xbd.com"},  // an invalid byte becomes U+FFFD
      {"\tx.y\r\n", "x.y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeName(in), want) << in;
}

TEST(PolicyDomainSet, Suffixes) {
  EXPECT_EQ(suffixes("a.b.example.com"), (std::vector<std::string>{"a.b.example.com", "b.example.com", "example.com"}));
  EXPECT_EQ(suffixes("example.com"), std::vector<std::string>{"example.com"});
  EXPECT_EQ(suffixes("com"), std::vector<std::string>{"com"});
  EXPECT_EQ(suffixes(""), std::vector<std::string>{""});
  EXPECT_EQ(suffixes("a..com"), (std::vector<std::string>{"a..com", ".com"}));
}

TEST(PolicyDomainSet, LineForms) {
  struct Case {
    std::string line;
    std::string want;  // empty: nothing in the set
  };
  const Case cases[] = {
      {"0.0.0.0 ads.example.com", "ads.example.com"},
      {"127.0.0.1\t\tads.example.com", "ads.example.com"},
      {"||tracker.example.net^", "tracker.example.net"},
      {"*.casino.example.org", "casino.example.org"},
      {"||*.bet.example.org^", "bet.example.org"},
      {"Example.COM.", "example.com"},
      {"example.com # note", "example.com"},
      {"  example.com  ", "example.com"},
      {"|| spaced.example", "spaced.example"},
      {"\u00a0caf\u00c9.example\u00a0# x", "xn--caf-dma.example"},  // Unicode: its ASCII form
      {"0.0.0.0\u3000uni.example", "uni.example"},
      {"||ads.example.com^$important", "ads.example.com^$important"},
      {"a.example\tb.example", "a.example\tb.example"},
      {"# comment", ""},
      {"! comment", ""},
      {"127.0.0.1 localhost", ""},
      {"0.0.0.0 a.example.com b.example.com", ""},
      {"192.168.1.1 a.example.com", ""},
      {"example.com/page", ""},
      {"example.com:443", ""},
      {"back\\slash.example", ""},
      {"nodot", ""},
      {"*.", ""},
      {"0.0.0.0", "0.0.0.0"},  // one field: the whole line, which has dots
  };
  for (const Case& c : cases) {
    auto set = parse(c.line + "\n");
    ASSERT_TRUE(set) << c.line;
    if (c.want.empty()) {
      EXPECT_EQ(set->Len(), 0) << c.line;
    } else {
      EXPECT_EQ(set->Len(), 1) << c.line;
      EXPECT_TRUE(set->hasExact(c.want)) << c.line << " -> " << c.want;
    }
  }
}

TEST(PolicyDomainSet, DuplicatesCommentsAndLineEnds) {
  EXPECT_EQ(parse("EXAMPLE.com\nexample.com.\n*.example.com\r\n||example.com^")->Len(), 1);
  EXPECT_EQ(parse("")->Len(), 0);
  EXPECT_EQ(parse("# a\n! b\n\n   \n")->Len(), 0);
  auto crlf = parse("a.example\r\nb.example\r\n");
  auto lf = parse("a.example\nb.example\n");
  EXPECT_EQ(crlf->hashes, lf->hashes);
  // Sorted, unique, and the last line without a line feed counts.
  auto s = parse("c.example\na.example\nb.example\na.example\nlast.example");
  EXPECT_EQ(s->Len(), 4);
  EXPECT_TRUE(std::is_sorted(s->hashes.begin(), s->hashes.end()));
  EXPECT_TRUE(s->hasExact("last.example"));
}

TEST(PolicyDomainSet, MillionsOfDuplicatesStayOneEntry) {
  std::string text;
  for (int i = 0; i < 300000; ++i) text += (i % 3 == 0) ? "dup.example\n" : (i % 3 == 1 ? "DUP.example.\n" : "x.example\n");
  auto s = parse(text);
  EXPECT_EQ(s->Len(), 2);
  EXPECT_LE(s->hashes.capacity(), 2u);
}

TEST(PolicyDomainSet, ManyDistinctNamesAllFound) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "n" + std::to_string(i) + ".example\n";
  auto s = parse(text);
  ASSERT_EQ(s->Len(), 200000);
  EXPECT_TRUE(std::adjacent_find(s->hashes.begin(), s->hashes.end(), std::greater_equal<>()) == s->hashes.end());
  for (int i = 0; i < 200000; i += 997) EXPECT_TRUE(s->hasExact("n" + std::to_string(i) + ".example")) << i;
  EXPECT_FALSE(s->hasExact("n200000.example"));
  EXPECT_FALSE(s->hasExact("n-1.example"));
}

TEST(PolicyDomainSet, LineLengthLimitIsExact) {
  const std::string atLimit(kMaxListLine, 'a');
  auto ok = ParseDomainList(std::string_view("x.example\n" + atLimit + "\ny.example\n"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)->Len(), 2);
  EXPECT_TRUE(ParseDomainList(std::string_view(atLimit)).ok());  // at the end, no line feed
  std::string atLimitCR(kMaxListLine, 'a');
  atLimitCR.back() = '\r';
  EXPECT_TRUE(ParseDomainList(std::string_view(atLimitCR + "\n")).ok());

  EXPECT_FALSE(ParseDomainList(std::string_view(atLimit + "a\n")).ok());
  EXPECT_FALSE(ParseDomainList(std::string_view(atLimit + "a")).ok());
  auto twoMiB = ParseDomainList(std::string_view("x.example\n" + std::string(2 << 20, 'b')));
  EXPECT_FALSE(twoMiB.ok());
  EXPECT_FALSE(twoMiB.error().text().empty());
}

TEST(PolicyDomainSet, ReadErrorGivesNoSet) {
  int calls = 0;
  auto r = ParseDomainList([&](char* buf, size_t cap) -> Result<size_t> {
    if (calls++ == 0) {
      std::string chunk = "a.example\n";
      size_t n = std::min(cap, chunk.size());
      std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), buf);
      return n;
    }
    return Error::New("connection reset");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connection reset");

  std::stringstream bad("a.example\n");
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(ParseDomainList(bad).ok());
}

TEST(PolicyDomainSet, HostileBytesDoNotCrash) {
  std::string text("a\0b.example\n\xff\xfe.\xc0\x80\n\xe2\x80\n*.\0\n||^\n", 29);
  text += std::string(1000, '\0') + "\n" + std::string(5000, '.') + "\n";
  auto s = parse(text);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->hasExact(std::string_view("a\0b.example", 11)));
}

TEST(PolicyDomainSet, MatchCoversNameAndEverythingUnderIt) {
  auto s = parse("example.com\nb.example.org\n");
  EXPECT_TRUE(s->Match("example.com"));
  EXPECT_TRUE(s->Match("a.b.example.com"));
  EXPECT_FALSE(s->Match("badexample.com"));
  EXPECT_FALSE(s->Match("com"));
  EXPECT_FALSE(s->Match("example.org"));
  EXPECT_TRUE(s->Match("x.b.example.org"));
  std::shared_ptr<const DomainSet> none;
  EXPECT_FALSE(Match(none, "example.com"));
  EXPECT_FALSE(hasExact(none, "example.com"));
  EXPECT_EQ(Len(none), 0);
  EXPECT_FALSE(DomainSet().Match("example.com"));
}

// List files in the forms the category sources publish: small ones of our own
// under tests/data/blocklists, and the real lists too when a folder of shared
// test data is present (VELMO_SHARED_DIR, or ../shared beside the sources).
std::string fixtureDir() { return testing::sourceDir() + "/tests/data/blocklists/"; }
std::string realListDir() {
  std::string dir = testing::sharedDir() + "/data/blocklists/";
  return std::filesystem::exists(dir + "light.txt") ? dir : std::string();
}

std::shared_ptr<const DomainSet> parseFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  auto r = ParseDomainList(f);
  EXPECT_TRUE(r.ok()) << path << ": " << r.error().text();
  return r.ok() ? *r : nullptr;
}

TEST(PolicyDomainSet, RealLists) {
  struct Case {
    std::string path;
    int64_t count;
    std::vector<const char*> in, notIn;
  };
  std::vector<Case> cases = {
      {fixtureDir() + "domains.txt",
       10,
       {"search.example.co.uk", "searx.example.com.np", "engine.example.fr"},
       {"co.uk", "com.np", "example.co.uk", "other.co.uk"}},
      {fixtureDir() + "wildcard.txt", 12, {"a.b.c.deep.example"}, {"example", "resolver.example", "example.net"}},
      {fixtureDir() + "hosts.txt",
       6,
       {"ads.example", "tracker.example.net", "telemetry.example.org", "tab-separated.example",
        "adblock-form.example", "plain-form.example"},
       {"0.0.0.0", "127.0.0.1", "example"}},
  };
  if (std::string real = realListDir(); !real.empty()) {
    cases.push_back({real + "nosafesearch-onlydomains.txt",
                     225,
                     {"search.aol.co.uk", "librex.yogeshlamichhane.com.np"},
                     {"co.uk", "com.np"}});
    cases.push_back({real + "doh-vpn-proxy-bypass.txt", 714, {}, {"quad9.net"}});
    cases.push_back({real + "nosafesearch.txt", 135, {}, {}});
    cases.push_back({real + "light.txt", 122680, {}, {"example.com", "com"}});
  }
  for (const Case& c : cases) {
    auto s = parseFile(c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->Len(), c.count) << c.path;
    for (const char* n : c.in) EXPECT_TRUE(s->hasExact(n)) << c.path << " " << n;
    for (const char* n : c.notIn) EXPECT_FALSE(s->Match(n)) << c.path << " " << n;
  }
  // Suffix matching on a names-only list: names under a listed entry match,
  // the multi-label entry is not widened to its public suffix.
  auto s = parseFile(fixtureDir() + "domains.txt");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Match("www.search.example.co.uk"));
  EXPECT_FALSE(s->Match("other.co.uk"));
  EXPECT_FALSE(s->Match("example.com.np"));
}

TEST(PolicyDomainSet, RealWildcardListEntriesMatch) {
  // Every "*.name" entry of a wildcard list must be found by Match under a
  // sub-name; checked against the file's own lines.
  struct Case {
    std::string path;
    int entries;
    const char* manyLabels;
  };
  std::vector<Case> cases = {{fixtureDir() + "wildcard.txt", 12, "2.dnscrypt-cert.resolver.example"}};
  if (std::string real = realListDir(); !real.empty()) {
    cases.push_back({real + "doh-vpn-proxy-bypass.txt", 714, "2.dnscrypt-cert.quad9.net"});
  }
  for (const Case& c : cases) {
    std::string text = testing::readAll(c.path);
    ASSERT_FALSE(text.empty()) << c.path;
    auto s = *ParseDomainList(std::string_view(text));
    std::istringstream lines(text);
    std::string line;
    int checked = 0;
    bool sawManyLabels = false;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      ASSERT_EQ(line.substr(0, 2), "*.") << line;
      std::string name = line.substr(2);
      EXPECT_TRUE(s->Match("sub." + name)) << name;
      EXPECT_TRUE(s->Match(name)) << name;
      sawManyLabels = sawManyLabels || name.find(c.manyLabels) != std::string::npos;
      ++checked;
    }
    EXPECT_EQ(checked, c.entries) << c.path;
    EXPECT_EQ(s->Len(), c.entries) << c.path;
    EXPECT_TRUE(sawManyLabels) << c.path;
  }
}

// Every member is found and every near miss is not, compared with a plain
// binary search over the same values.
void expectLookupsAgree(const DomainSet& s, const std::vector<uint64_t>& members, const std::string& label) {
  std::vector<uint64_t> want = members;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  ASSERT_EQ(s.Len(), static_cast<int64_t>(want.size())) << label;
  ASSERT_TRUE(std::equal(s.hashes.begin(), s.hashes.end(), want.begin(), want.end())) << label;
  auto in = [&](uint64_t v) { return std::binary_search(want.begin(), want.end(), v); };
  std::vector<uint64_t> probes = {0, 1, 2, std::numeric_limits<uint64_t>::max(),
                                  std::numeric_limits<uint64_t>::max() - 1, uint64_t(1) << 63};
  for (uint64_t v : want) {
    probes.push_back(v);
    probes.push_back(v - 1);
    probes.push_back(v + 1);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) probes.push_back(rng());
  for (uint64_t v : probes) {
    ASSERT_EQ(s.hasHash(v), in(v)) << label << " value " << v;
  }
}

TEST(PolicyDomainSet, DirectoryLookupsAgreeWithBinarySearch) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::mt19937_64 rng(1);
  auto randomValues = [&](size_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t& x : v) x = rng();
    return v;
  };
  std::vector<uint64_t> crowded;  // every value in the first bucket of many
  for (uint64_t i = 0; i < 5000; ++i) crowded.push_back(i * 3);
  std::vector<uint64_t> crowdedTop;  // the same at the top end
  for (uint64_t i = 0; i < 5000; ++i) crowdedTop.push_back(kMax - i * 5);
  std::vector<uint64_t> twoClusters = crowded;
  for (uint64_t i = 0; i < 70; ++i) twoClusters.push_back((uint64_t(1) << 62) + i);
  std::vector<uint64_t> withDuplicates = randomValues(300);
  withDuplicates.insert(withDuplicates.end(), withDuplicates.begin(), withDuplicates.begin() + 100);
  std::vector<uint64_t> edges = randomValues(200);
  edges.insert(edges.end(), {0, 1, kMax, kMax - 1});
  // Values right at the bucket boundaries of a 1024-value set (64 buckets)
  // and one either side of them.
  std::vector<uint64_t> boundaries = randomValues(1024 - 3 * 63);
  for (uint64_t b = 1; b < 64; ++b) {
    uint64_t at = static_cast<uint64_t>((static_cast<unsigned __int128>(b) << 64) / 64);
    boundaries.insert(boundaries.end(), {at - 1, at, at + 1});
  }
  struct Case {
    const char* label;
    std::vector<uint64_t> values;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one zero", {0}},
      {"one max", {kMax}},
      {"one middle", {uint64_t(1) << 63}},
      {"min and max", {0, kMax}},
      {"all equal", std::vector<uint64_t>(50, 42)},
      {"with duplicates", withDuplicates},
      {"edges", edges},
      {"crowded bottom", crowded},
      {"crowded top", crowdedTop},
      {"two clusters", twoClusters},
      {"bucket boundaries", boundaries},
      {"15", randomValues(15)},
      {"17", randomValues(17)},
      {"random 100000", randomValues(100000)},
  };
  for (const Case& c : cases) {
    DomainSet s(c.values);
    expectLookupsAgree(s, c.values, c.label);
    EXPECT_LE(s.indexBytes(), s.hashes.size() / 2 + 8) << c.label;  // at most half a byte per name
  }
}

TEST(PolicyDomainSet, RepeatsLateInALongListAreRemoved) {
  // 100k distinct names, then all of them again in other spellings and order:
  // the repeats arrive after the collector has grown, and must still end as
  // one entry each in an exactly sized block.
  std::string text;
  std::vector<uint64_t> want;
  for (int i = 0; i < 100000; ++i) {
    std::string n = "n" + std::to_string(i) + ".example";
    text += n + "\n";
    want.push_back(hashName(n));
  }
  for (int i = 99999; i >= 0; --i) text += "0.0.0.0 N" + std::to_string(i) + ".Example.\n";
  for (int i = 0; i < 100000; i += 3) text += "||n" + std::to_string(i) + ".example^\n";
  auto s = parse(text);
  ASSERT_TRUE(s);
  expectLookupsAgree(*s, want, "late repeats");
  EXPECT_EQ(s->hashes.capacity(), s->hashes.size());
}

TEST(PolicyDomainSet, MoreLineForms) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a.example\n# x\nb.example # c\nc.example\n", {"a.example", "b.example", "c.example"}},
      {"a.example#c\n#\nb.example\n", {"a.example", "b.example"}},
      {"0.0.0.0 ADS.Example.COM.\n", {"ads.example.com"}},
      {"127.0.0.1 a.example # c\n", {"a.example"}},
      {"0.0.0.0 ||x.example^\n", {"x.example"}},
      {"0.0.0.0\ta.example\tb.example\n", {"0.0.0.0\ta.example\tb.example"}},
      {"0.0.0.0 a.example\u00a0b.example\n", {}},
      {"a.example # \u00fc comment\n", {"a.example"}},
      {"a.example\u00a0# x\n", {"a.example"}},
      {"||a.example ^\n", {"a.example"}},
      {"*.\u00c9.example\n", {"xn--9ca.example"}},
      {"0.0.0.00 a.example\n", {}},
      {"10.0.0.0 a.example\n", {}},
      {"x.example\r\n\r\n  \r\n", {"x.example"}},
  };
  for (const Case& c : cases) {
    auto s = parse(c.text);
    ASSERT_TRUE(s) << c.text;
    std::vector<uint64_t> want;
    for (const std::string& n : c.want) want.push_back(hashName(n));
    expectLookupsAgree(*s, want, c.text);
  }
}

// The list rules step by step on whole strings, with Unicode white space
// everywhere: what every line must come to, whichever path parses it.
std::string referenceName(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view s = trimSpace(line);
  if (s.empty() || s[0] == '#' || s[0] == '!') return "";
  if (size_t p = s.find('#'); p != std::string_view::npos) s = trimSpaceRight(s.substr(0, p));
  std::vector<std::string_view> fields;
  for (size_t i = 0, len = 0; i < s.size();) {
    size_t start = i;
    while (i < s.size() && !isSpaceRune(decodeRune(s, i, len))) i += len;
    if (i > start) fields.push_back(s.substr(start, i - start));
    while (i < s.size() && isSpaceRune(decodeRune(s, i, len))) i += len;
  }
  if (fields.size() == 2 && (fields[0] == "0.0.0.0" || fields[0] == "127.0.0.1")) s = fields[1];
  if (s.substr(0, 2) == "||") s.remove_prefix(2);
  if (!s.empty() && s.back() == '^') s.remove_suffix(1);
  if (s.substr(0, 2) == "*.") s.remove_prefix(2);
  std::optional<std::string> entry = normalizeEntry(s);
  if (!entry) return "";
  std::string n = *entry;
  if (n.find('.') == std::string::npos || n.find_first_of(" /\\:") != std::string::npos) return "";
  return n;
}

TEST(PolicyDomainSet, RandomLinesFollowTheRules) {
  const std::vector<std::string> pieces = {
      "a", "B", "ex", ".", ".", "com", " ", "\t", "  ", "#", "!", "||", "^", "*.", "0.0.0.0", "127.0.0.1", "/",
      ":", "\\", "\r", "\u00a0", "\u00c9", "\u3000", "\xff", "1", "\v"};
  std::mt19937 rng(3);
  for (int round = 0; round < 4000; ++round) {
    std::string line;
    int n = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) line += pieces[rng() % pieces.size()];
    auto s = parse(line + "\n");
    ASSERT_TRUE(s);
    std::string want = referenceName(line);
    if (want.empty()) {
      EXPECT_EQ(s->Len(), 0) << "[" << line << "]";
    } else {
      EXPECT_EQ(s->Len(), 1) << "[" << line << "]";
      EXPECT_TRUE(s->hasExact(want)) << "[" << line << "] -> [" << want << "]";
    }
  }
}

// Names as people type them, to the form DNS asks for: Unicode labels to
// their "xn--" form (UTS #46 mapping, non-transitional), ASCII kept as written
// for normalizeName; no form at all for what IDNA rejects.
TEST(PolicyDomainSet, UnicodeNamesTakeTheirAsciiForm) {
  struct Case {
    const char* typed;
    std::optional<std::string> entry;  // normalizeEntry
  };
  const Case cases[] = {
      {"spiele-f\u00fcr-kinder.example", "xn--spiele-fr-kinder-qzb.example"},
      {"Spiele-F\u00dcR-Kinder.Example.", "xn--spiele-fr-kinder-qzb.example"},  // mixed case, trailing dot
      {"\u00a0stra\u00dfe.de\u3000", "xn--strae-oqa.de"},  // Unicode white space; non-transitional \u00df
      {"\u65e5\u672c\u3002jp", "xn--wgv71a.jp"},          // ideographic full stop
      {"ab--cd.\u00e4.example", "ab--cd.xn--4ca.example"},  // an ASCII label stays as written
      {"ab--cd.example", "ab--cd.example"},                 // pure ASCII: no IDNA rule applies
      {"xn--4ca.example", "xn--4ca.example"},
      {"WWW.Example.COM.", "www.example.com"},
      {"\u00e4b--cd.example", std::nullopt},  // hyphens at the third and fourth place
      {"\u00e4\u2010.example", std::nullopt},  // a disallowed character
      {"\u0663.example", std::nullopt},        // a right-to-left digit alone: bidi rule
      {"\xc3\x28.example", std::nullopt},      // invalid UTF-8
      {"\u00e4 b.example", std::nullopt},      // a space inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeEntry(c.typed), c.entry) << c.typed;
    if (isASCII(c.typed)) {
      EXPECT_EQ(asciiName(c.typed), std::string(c.typed)) << c.typed;
    }
  }

  // In a list: the same forms, and a line with no ASCII form is skipped like
  // any other bad line without spoiling its neighbours.
  auto s = parse(
      "spiele-f\u00fcr-kinder.example\n0.0.0.0 \u00c4.example\n||*.b\u00fccher.example^\n\u00e4b--cd.example\n"
      "\xc3\x28.example\nab--cd.example\nplain.example\n");
  ASSERT_TRUE(s);
  expectLookupsAgree(*s,
                     {hashName("xn--spiele-fr-kinder-qzb.example"), hashName("xn--4ca.example"),
                      hashName("xn--bcher-kva.example"), hashName("ab--cd.example"), hashName("plain.example")},
                     "unicode list");
}

TEST(PolicyDomainSet, CommentsAcrossReadBuffers) {
  // Long enough to span several read buffers, with "#" lines and trailing
  // comments scattered so some sit at buffer ends.
  std::string text;
  std::vector<uint64_t> want;
  for (int i = 0; i < 30000; ++i) {
    std::string n = "c" + std::to_string(i) + ".example";
    want.push_back(hashName(n));
    if (i % 7 == 0) {
      text += n + " # about " + std::to_string(i) + "\n";
    } else if (i % 11 == 0) {
      text += "# " + n + "\n" + n + "\n";
    } else {
      text += n + "\n";
    }
  }
  std::istringstream in(text);
  auto r = ParseDomainList(in);
  ASSERT_TRUE(r.ok());
  expectLookupsAgree(**r, want, "comments");
}

TEST(PolicyDomainSet, SortHashes) {
  std::mt19937_64 rng(9);
  for (size_t n : {0, 1, 2, 47, 48, 49, 300, 70000}) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i % 5 == 0) ? v[i / 2] : rng() >> (i % 3 ? 0 : 40);  // repeats, small values
    std::vector<uint64_t> want = v;
    std::sort(want.begin(), want.end());
    sortHashes(v.data(), v.size());
    EXPECT_EQ(v, want) << n;
  }
}

}  // namespace
}  // namespace velmo
