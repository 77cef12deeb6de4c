// Who signed a program: the code-signing identity (signing identifier and
// team) that a rename keeps and a child cannot choose, read with the Mac's
// "/usr/bin/codesign" and cached by the file's identity.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "apps/budget.h"

namespace velmo {

struct Signature {
  bool known = false;     // read; false when the pass had no time left or the tool could not run
  bool isSigned = false;  // false for a program without any signature
  bool adhoc = false;     // signed without a certificate: anyone can make one
  std::string identifier;
  std::string team;  // empty when the signature names none (Apple's own programs)
  bool operator==(const Signature&) const = default;
};

// The longest one codesign run may take.
inline constexpr std::chrono::milliseconds kSignatureToolTimeLimit{2000};
// The most files whose signature is remembered: past it one entry makes
// room for each new one.
inline constexpr size_t kSignatureCacheLimit = 4000;

// The signature as the file at `macPath` carries it ("codesign -dv
// --verbose=2"), not checked: a changed program still shows the identity it
// was signed with. Cached while the file stays the same (device, inode,
// size, modification time).
Signature readSignature(const std::string& macPath, ToolBudget* budget);
// The same for a running process that has no path, from the kernel's record
// of it ("codesign -dv --verbose=2 PID"); not cached.
Signature readSignature(pid_t pid, ToolBudget* budget);

// Whether the program's signature is intact and was issued through Apple
// (Apple's own or a developer's certificate; not ad-hoc, not self-made):
// "codesign --verify -R =anchor apple generic". False when it cannot be told.
// Cached like readSignature.
bool signedThroughApple(const std::string& macPath, ToolBudget* budget);
bool signedThroughApple(pid_t pid, ToolBudget* budget);

// What "codesign -dv --verbose=2" printed, for a run that succeeded.
Signature signatureFromDisplay(std::string_view text);

// For tests: forgets every remembered signature.
void clearSignatureCache();

}  // namespace velmo
