// Who signed a program: the code-signing identity (signing identifier and
// team) that a rename keeps and a child cannot choose. Of a file, read with
// the Mac's "/usr/bin/codesign" and cached by the file's identity; of a
// running process, as the kernel recorded it when the process started
// (csops), whatever became of its file since.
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
  std::string cdhash;  // the code directory hash, lower-case hex; empty when not shown
  bool operator==(const Signature&) const = default;
};

// What the kernel recorded of a running process's code signature when the
// process started: the status flags, identifier, team and code directory
// hash of the code it runs. A process keeps them when its file is deleted,
// replaced or moved. The kernel does not check certificates: a self-made
// certificate can state any team, so an identity alone never makes a
// process an allowed app's (see issuedThroughApple).
struct KernelSignature {
  bool known = false;     // the kernel answered (the process runs; the pass had time)
  bool isSigned = false;  // CS_SIGNED
  bool valid = false;     // CS_VALID: the code matches its signature
  bool adhoc = false;     // CS_ADHOC
  std::string identifier;
  std::string team;    // empty without one (ad-hoc, Apple's own)
  std::string cdhash;  // lower-case hex; empty when not signed
  bool operator==(const KernelSignature&) const = default;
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

// The kernel's record of a running process's signature: csops(2) on the Mac
// (CS_OPS_STATUS, CS_OPS_IDENTITY, CS_OPS_TEAMID, CS_OPS_CDHASH); on the
// simulated Mac its kernel's stand-in, the program "/.kernel/csops" under
// the system root, run through the runner within the pass's budget. Cached
// per process and the code it runs (process ID, start time, executable), so
// a process that execs another program is asked again; at most
// kSignatureCacheLimit processes.
KernelSignature kernelSignature(pid_t pid, ToolBudget* budget);

// Whether the program's signature is intact and was issued through Apple
// (Apple's own or a developer's certificate; not ad-hoc, not self-made):
// "codesign --verify -R =anchor apple generic". False when it cannot be told.
// Cached like readSignature.
// A file found so also makes its code directory hash known as issued
// through Apple (see issuedThroughApple).
bool signedThroughApple(const std::string& macPath, ToolBudget* budget);

// Whether code with this code directory hash was seen issued through Apple:
// a file with that hash passed signedThroughApple. The hash covers the
// identifier, the team and every page of the code, so a process whose kernel
// record carries it (and is valid) runs exactly that code, under that
// identity, even after its file was deleted or replaced by an update. At most
// kSignatureCacheLimit hashes are remembered, for the life of the process.
bool issuedThroughApple(const std::string& cdhash);

// What "codesign -dv --verbose=2" printed, for a run that succeeded.
Signature signatureFromDisplay(std::string_view text);

// What the simulated kernel's csops printed (see kernelSignature).
KernelSignature kernelSignatureFromText(std::string_view text);

// For tests: forgets every remembered signature, kernel record and hash.
void clearSignatureCache();

}  // namespace velmo
