// AddressSanitizer settings for every test program (the environment's
// ASAN_OPTIONS still override them). Asio's recycled coroutine frames are
// freed through a different operator than they were allocated with, which
// the mismatch check would report.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0:detect_leaks=1"; }
