#pragma once

namespace velmo {

// Empties the system's DNS caches: the directory-service cache and
// mDNSResponder's. Both tool results are ignored.
void flushDNS();

}  // namespace velmo
