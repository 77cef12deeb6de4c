// Benchmarks of the policy hot paths: list parsing (throughput and memory per
// name), set lookups, and Decide latency percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

#include "policy/engine.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Heap accounting for the memory counters: bytes live and the peak since the
// last reset, counted at the malloc level (so operator new, malloc and realloc
// are all seen, each block with its usable size). Only the parse benchmark
// reads it. Needs glibc, whose malloc can be wrapped through its __libc_*
// entry points; elsewhere the memory counters are left out.
namespace {
std::atomic<int64_t> gLive{0}, gPeak{0};
std::atomic<bool> gTrack{false};

[[maybe_unused]] void noteAlloc(int64_t n) {
  if (!gTrack.load(std::memory_order_relaxed)) return;
  int64_t live = gLive.fetch_add(n) + n;
  int64_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}
[[maybe_unused]] void noteFree(int64_t n) {
  if (gTrack.load(std::memory_order_relaxed)) gLive.fetch_sub(n);
}
}  // namespace

#if defined(__GLIBC__)
constexpr bool kHeapCounted = true;
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) noexcept {
  void* p = __libc_malloc(n);
  if (p) noteAlloc(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* calloc(size_t n, size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  if (p) noteAlloc(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* realloc(void* p, size_t n) noexcept {
  int64_t old = p ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  if (q) {
    noteFree(old);
    noteAlloc(static_cast<int64_t>(malloc_usable_size(q)));
  } else if (n == 0) {
    noteFree(old);
  }
  return q;
}
void* memalign(size_t align, size_t n) noexcept {
  void* p = __libc_memalign(align, n);
  if (p) noteAlloc(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* aligned_alloc(size_t align, size_t n) noexcept { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  void* p = memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) noexcept {
  if (!p) return;
  noteFree(static_cast<int64_t>(malloc_usable_size(p)));
  __libc_free(p);
}
}
#else
constexpr bool kHeapCounted = false;
#endif

namespace velmo {
namespace {

std::string sharedDir() {
  const char* d = std::getenv("VELMO_SHARED_DIR");
  return d ? d : "/work/shared";
}

const std::string& lightList() {
  static const std::string text = [] {
    std::ifstream f(sharedDir() + "/data/blocklists/light.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();
  return text;
}

std::string syntheticName(uint64_t i) {
  static const char* tlds[] = {"com", "net", "org", "co.uk", "de", "io"};
  return "host" + std::to_string(i * 2654435761u % 1000000007u) + ".example" + std::to_string(i % 977) + "." +
         tlds[i % 6];
}

const std::string& syntheticList() {
  static const std::string text = [] {
    std::string s = "# synthetic list\n";
    for (uint64_t i = 0; i < 1'000'000; ++i) s += syntheticName(i) + "\n";
    return s;
  }();
  return text;
}

void parseBench(benchmark::State& state, const std::string& text) {
  int64_t distinct = 0;
  int64_t peakExtra = 0, retained = 0, index = 0;
  for (auto _ : state) {
    gLive = 0;
    gPeak = 0;
    gTrack = true;
    auto r = ParseDomainList(std::string_view(text));
    gTrack = false;
    distinct = (*r)->Len();
    peakExtra = gPeak.load();
    retained = static_cast<int64_t>((*r)->hashes.capacity() * sizeof(uint64_t));
    index = static_cast<int64_t>((*r)->indexBytes());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["names"] = static_cast<double>(distinct);
  // Peak heap during the parse, less the 64 KiB line buffer, per distinct name
  // (the finished set, directory included, is part of it); what the finished
  // set keeps, and of that the directory.
  if (kHeapCounted) {
    state.counters["peak_B_per_name"] =
        static_cast<double>(peakExtra - static_cast<int64_t>(kListReadBuffer)) / static_cast<double>(distinct);
  }
  state.counters["kept_B_per_name"] = static_cast<double>(retained + index) / static_cast<double>(distinct);
  state.counters["index_B_per_name"] = static_cast<double>(index) / static_cast<double>(distinct);
}

void BM_ParseLight(benchmark::State& state) { parseBench(state, lightList()); }
BENCHMARK(BM_ParseLight)->Unit(benchmark::kMillisecond);

void BM_ParseSynthetic1M(benchmark::State& state) { parseBench(state, syntheticList()); }
BENCHMARK(BM_ParseSynthetic1M)->Unit(benchmark::kMillisecond);

std::shared_ptr<const DomainSet> bigSet() {
  static auto set = *ParseDomainList(std::string_view(syntheticList()));
  return set;
}

// Query names: half under listed names, half not listed.
std::vector<std::string> queryNames(size_t n) {
  std::vector<std::string> q;
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < n; ++i) {
    uint64_t k = rng() % 1'000'000;
    q.push_back(i % 2 == 0 ? "www." + syntheticName(k) : "www.unlisted" + std::to_string(k) + ".example.com");
  }
  return q;
}

void BM_Match1M(benchmark::State& state) {
  auto set = bigSet();
  auto q = queryNames(1 << 16);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += set->Match(q[i++ & (q.size() - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Match1M);

void BM_HasExact1M(benchmark::State& state) {
  auto set = bigSet();
  std::vector<std::string> q;
  for (uint64_t k = 0; k < (1 << 16); ++k) q.push_back(syntheticName(k * 15 % 1'000'000));
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += set->hasExact(q[i++ & (q.size() - 1)]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_HasExact1M);

// Four category lists of 250k names each (1M in all), a handful of parent
// rules, some verdicts; each Decide timed on its own for the percentiles.
void BM_DecidePercentiles(benchmark::State& state) {
  ServerConfig c = Defaults();
  c.Allow = {"kids.example", "school.example"};
  c.Block = {"blocked.example"};
  Engine e(c);
  const char* cats[] = {"adult", "gambling", "bypass", "no-safe-search"};
  for (int l = 0; l < 4; ++l) {
    std::string text;
    for (uint64_t i = static_cast<uint64_t>(l) * 250'000; i < static_cast<uint64_t>(l + 1) * 250'000; ++i) {
      text += syntheticName(i) + "\n";
    }
    e.SetList(cats[l], *ParseDomainList(std::string_view(text)));
  }
  e.RecordVerdicts({{"judged.example.co.uk", "block", 3600}, {"fine.example", "allow", 3600}});
  auto q = queryNames(1 << 16);
  q.push_back("printer.local");
  q.push_back("www.google.com");
  std::vector<uint32_t> ns;
  ns.reserve(1'000'000);
  size_t blocked = 0;
  for (auto _ : state) {
    ns.clear();
    blocked = 0;
    for (size_t i = 0; i < 1'000'000; ++i) {
      const std::string& n = q[i % q.size()];
      auto t0 = std::chrono::steady_clock::now();
      Decision d = e.Decide(n);
      auto t1 = std::chrono::steady_clock::now();
      blocked += d.action == Action::Block;
      ns.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.counters["p999_ns"] = ns[ns.size() * 999 / 1000];
  state.counters["blocked_share"] = static_cast<double>(blocked) / 1e6;
}
BENCHMARK(BM_DecidePercentiles)->Unit(benchmark::kMillisecond)->Iterations(1);

// Building the engine's sets from a configuration with N parent-blocked
// names (allow and block lists of the same size): the cost of every start
// and every configuration change. Linear in N but for one sort.
void BM_ParentSetsBuild(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  ServerConfig c = Defaults();
  for (uint64_t i = 0; i < n; ++i) {
    c.Block.push_back(syntheticName(i));
    c.Allow.push_back("*." + syntheticName(i + n));
  }
  for (auto _ : state) {
    Engine e(c);
    benchmark::DoNotOptimize(e.Decide(c.Block.front()));
  }
  state.counters["names_per_s"] =
      benchmark::Counter(static_cast<double>(2 * n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParentSetsBuild)->Arg(40'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
