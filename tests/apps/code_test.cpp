// What a program runs whoever signed it (the code digest), and the kernel's
// record of a process's signature as the simulated kernel prints it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "apps/code_digest.h"
#include "apps/signing.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using velmo::testing::FakeMac;
using velmo::testing::MacApps;

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}
void put64(std::string& s, size_t at, uint64_t v) {
  put32(s, at, uint32_t(v));
  put32(s, at + 4, uint32_t(v >> 32));
}
void putBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * (3 - i)));
}

// A thin 64-bit Mach-O program: a header, a __LINKEDIT segment and the code
// signature command, `code` from offset 0x1000, then a signature of
// `signatureBytes` bytes at the end (whose size the segment and the command
// state, as codesign writes them).
std::string machO(const std::string& code, size_t signatureBytes, char signatureByte = 'S') {
  const size_t headerSize = 32, segSize = 72, sigCmdSize = 16;
  std::string f(0x1000, '\0');
  put32(f, 0, 0xfeedfacf);
  put32(f, 4, 0x0100000c);  // arm64
  put32(f, 12, 2);          // an executable
  put32(f, 16, 2);          // two commands
  put32(f, 20, uint32_t(segSize + sigCmdSize));
  size_t at = headerSize;
  put32(f, at, 0x19);
  put32(f, at + 4, uint32_t(segSize));
  f.replace(at + 8, 10, "__LINKEDIT");
  const uint64_t dataoff = 0x1000 + code.size();
  put64(f, at + 24, 0x100000000);                 // vmaddr
  put64(f, at + 32, 0x4000 + signatureBytes);     // vmsize
  put64(f, at + 40, 0x1000);                      // fileoff
  put64(f, at + 48, code.size() + signatureBytes);  // filesize
  at += segSize;
  put32(f, at, 0x1d);
  put32(f, at + 4, uint32_t(sigCmdSize));
  put32(f, at + 8, uint32_t(dataoff));
  put32(f, at + 12, uint32_t(signatureBytes));
  return f + code + std::string(signatureBytes, signatureByte);
}

class CodeDigest : public ::testing::Test {
 protected:
  void SetUp() override { clearCodeDigestCache(); }
  void TearDown() override { clearCodeDigestCache(); }
  void write(const std::string& macPath, const std::string& data) {
    fs::create_directories(fs::path(mac.path(macPath)).parent_path());
    velmo::testing::writeAll(mac.path(macPath), data);
  }
  std::optional<std::string> digest(const std::string& macPath) { return codeDigest(macPath, nullptr); }
  FakeMac mac;
  MacApps apps{mac};
};

TEST_F(CodeDigest, AMachOProgramIsKnownByItsCodeWhateverItsSignature) {
  const std::string code(20000, 'c');
  write("/a", machO(code, 9000, 'D'));    // a developer's signature
  write("/b", machO(code, 300, 'A'));     // re-signed ad-hoc: smaller, other bytes
  std::string changed = code;
  changed[15000] = 'x';
  write("/c", machO(changed, 300, 'A'));  // one byte of code changed
  ASSERT_TRUE(digest("/a"));
  EXPECT_EQ(digest("/a"), digest("/b"));
  EXPECT_NE(digest("/a"), digest("/c"));

  // A universal program: each slice so, after its CPU type.
  auto fat = [&](const std::string& slice) {
    std::string f(0x4000, '\0');
    putBE32(f, 0, 0xcafebabe);
    putBE32(f, 4, 1);
    putBE32(f, 8, 0x0100000c);
    putBE32(f, 16, 0x4000);
    putBE32(f, 20, uint32_t(slice.size()));
    putBE32(f, 24, 14);
    return f + slice;
  };
  write("/fa", fat(machO(code, 9000, 'D')));
  write("/fb", fat(machO(code, 300, 'A')));
  write("/fc", fat(machO(changed, 300, 'A')));
  ASSERT_TRUE(digest("/fa"));
  EXPECT_EQ(digest("/fa"), digest("/fb"));
  EXPECT_NE(digest("/fa"), digest("/fc"));
  EXPECT_NE(digest("/fa"), digest("/a"));
}

TEST_F(CodeDigest, ASimulatedProgramIsKnownByItsCodeAndReadOncePerFile) {
  apps.program("/Users/kid/a");
  apps.sign("/Users/kid/a", MacApps::Signer::Developer, "org.mozilla.firefox", "MOZTEAM001");
  fs::copy_file(mac.path("/Users/kid/a"), mac.path("/Users/kid/b"));
  apps.sign("/Users/kid/b", MacApps::Signer::AdHoc, "com.kid.browser");
  apps.program("/Users/kid/unsigned");
  ASSERT_TRUE(digest("/Users/kid/a"));
  EXPECT_EQ(digest("/Users/kid/a"), digest("/Users/kid/b"));
  EXPECT_EQ(digest("/Users/kid/a"), digest("/Users/kid/unsigned"));
  EXPECT_EQ(codeDigestsComputed(), 3u);
  EXPECT_EQ(digest("/Users/kid/a"), digest("/Users/kid/b"));
  EXPECT_EQ(codeDigestsComputed(), 3u);  // remembered while the files stay the same

  // A changed file is read again; links, FIFOs and folders are not read.
  std::string b = velmo::testing::readAll(mac.path("/Users/kid/b"));
  b[100] ^= 1;
  velmo::testing::writeAll(mac.path("/Users/kid/b"), b);
  EXPECT_NE(digest("/Users/kid/a"), digest("/Users/kid/b"));
  EXPECT_EQ(codeDigestsComputed(), 4u);
  fs::create_symlink(mac.path("/Users/kid/a"), mac.path("/Users/kid/link"));
  ASSERT_EQ(::mkfifo(mac.path("/Users/kid/fifo").c_str(), 0644), 0);
  EXPECT_FALSE(digest("/Users/kid/link"));
  EXPECT_FALSE(digest("/Users/kid/fifo"));
  EXPECT_FALSE(digest("/Users/kid"));
  EXPECT_FALSE(digest("/Users/kid/missing"));

  // With the pass's budget spent nothing new is read.
  apps.program("/Users/kid/late");
  ToolBudget spent(std::chrono::milliseconds(0));
  EXPECT_FALSE(codeDigest("/Users/kid/late", &spent));
  EXPECT_EQ(spent.notRun(), 1);
}

TEST(KernelSignatureText, WhatTheSimulatedKernelPrints) {
  KernelSignature k = kernelSignatureFromText(
      "CS_OPS_STATUS=0x20000001\nCS_OPS_IDENTITY=org.mozilla.firefox\nCS_OPS_TEAMID=MOZTEAM001\n"
      "CS_OPS_CDHASH=0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(k, (KernelSignature{true, true, true, false, "org.mozilla.firefox", "MOZTEAM001",
                                "0123456789abcdef0123456789abcdef01234567"}));
  k = kernelSignatureFromText("CS_OPS_STATUS=0x20000002\nCS_OPS_IDENTITY=com.kid.browser\nCS_OPS_CDHASH=ab\n");
  EXPECT_EQ(k, (KernelSignature{true, true, false, true, "com.kid.browser", "", "ab"}));
  EXPECT_EQ(kernelSignatureFromText("CS_OPS_STATUS=0x00000000\n"), (KernelSignature{true, false, false, false, "", "", ""}));
  EXPECT_FALSE(kernelSignatureFromText("").known);
  EXPECT_FALSE(kernelSignatureFromText("CS_OPS_STATUS=zz\n").known);
  EXPECT_FALSE(kernelSignatureFromText("CS_OPS_STATUS=0x1g\n").known);
}

}  // namespace
}  // namespace velmo
