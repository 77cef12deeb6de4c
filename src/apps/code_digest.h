// What a program runs, whoever signed it: a digest of its executable's code
// with the code signature left out. A copy of an app re-signed ad-hoc or with
// a self-made certificate carries another identity but the same code, so the
// digest still shows whose code it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/budget.h"

namespace velmo {

// The largest executable whose code is digested (a larger one gives none).
inline constexpr uint64_t kMaxCodeDigestBytes = uint64_t{2} << 30;
// The most files whose digest is remembered: past it one entry makes room
// for each new one.
inline constexpr size_t kCodeDigestCacheLimit = 4000;

// The SHA-256 (lower-case hex) of the code of the executable at `macPath`
// without its signature. On the Mac, of a Mach-O file (each architecture of
// a universal one): the bytes before the embedded signature, with the fields
// that only its size changes (the signature command's size, the size of the
// segment that holds it, and a universal file's slice sizes) left out; a file
// without a signature whole. On the simulated Mac, whose programs carry their
// signature as a last line (tests/fakemac), the bytes before that line.
//
// Opened without following a link, regular files only, at most
// kMaxCodeDigestBytes; nothing when it cannot be read or the pass's `budget`
// is spent. Computed once per file and cached while it stays the same file
// (device, inode, size, modification time).
std::optional<std::string> codeDigest(const std::string& macPath, ToolBudget* budget);

// For tests: forgets every remembered digest, and how many were computed.
void clearCodeDigestCache();
uint64_t codeDigestsComputed();

}  // namespace velmo
