// Every limit and fixed value of the DNS data plane, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmo::dns {

// ---- wire format ----
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxLabel = 63;         // bytes in one label
inline constexpr size_t kMaxName = 255;         // wire bytes of a whole name, root byte included
inline constexpr size_t kMaxNameText = 1024;    // presentation text of a name (every byte \DDD, dots)
inline constexpr size_t kMaxMessage = 65535;    // largest message (TCP length prefix is 16 bits)
inline constexpr uint16_t kMaxPointerTarget = 0x3FFF;  // compression pointers hold 14 bits
inline constexpr size_t kMaxPointerHops = 127;  // pointers followed while reading one name
inline constexpr size_t kMinUdpSize = 512;      // reply size for UDP requests without EDNS0

// ---- acceptance screening of incoming messages ----
inline constexpr uint16_t kMaxAcceptedAnswers = 1;
inline constexpr uint16_t kMaxAcceptedAuthority = 1;
inline constexpr uint16_t kMaxAcceptedAdditional = 2;

// ---- query handling ----
inline constexpr std::chrono::milliseconds kQueryDeadline{8000};  // resolving one query
inline constexpr uint32_t kBlockedTtl = 60;
inline constexpr uint32_t kRewriteCnameTtl = 300;
inline constexpr uint32_t kMaxForwardedTtl = 300;
inline constexpr uint32_t kHealthTtl = 0;
inline constexpr const char* kHealthName = "guard.velmo.invalid";
inline constexpr const char* kHealthText = "velmo-guard";

// ---- servers ----
inline constexpr size_t kUdpReadBuffer = 512;           // a longer datagram is cut to this
inline constexpr size_t kUdpBatch = 32;                 // datagrams taken per wake-up
inline constexpr size_t kUdpBatchesPerWake = 4;         // then yield to other work
inline constexpr size_t kMaxUdpInFlight = 1024;         // forwarded UDP queries per server
// Receive buffer of a UDP listener: a burst of kMaxUdpInFlight queries fits,
// at the 2 KB a small datagram costs the kernel at most (an mbuf cluster on
// the Mac; Linux counts about half that, and doubles the size asked for).
inline constexpr int kUdpReceiveBuffer = int(kMaxUdpInFlight) * 2048;
inline constexpr std::chrono::milliseconds kTcpFirstRead{2000};  // first message of a connection
inline constexpr std::chrono::milliseconds kTcpIdle{8000};       // between later messages
inline constexpr std::chrono::milliseconds kTcpWrite{2000};      // writing one reply
inline constexpr int kTcpMaxQueries = 128;              // messages per connection
inline constexpr size_t kMaxTcpConnections = 256;       // per listener; idle ones are evicted first
inline constexpr int kTcpBacklog = 128;

// ---- listeners ----
inline constexpr std::chrono::milliseconds kStartWait{5000};     // for a server's start signal
inline constexpr std::chrono::milliseconds kShutdownWait{5000};  // for a server's loop to end
inline constexpr std::chrono::milliseconds kProbeTimeout{1000};  // whole health-probe exchange
inline constexpr size_t kMaxProgramText = 120;                   // bytes of a program's name
inline constexpr const char* kFallbackAlias = "127.0.0.54";

}  // namespace velmo::dns
