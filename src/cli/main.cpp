#include "cli/commands.h"

int main(int argc, char** argv) { return velmo::cliMain(argc, argv); }

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMO_ASAN 1
#endif

#ifdef VELMO_ASAN
// Sanitizer builds only: Asio's recycled coroutine frames are freed through a
// different operator than they were allocated with.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif
