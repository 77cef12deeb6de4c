// The blocked-query hot path: screening + question + Decide + reply, as the
// UDP server runs it, with heap allocations counted per query. Also the
// message path (parse, Resolve-style build, pack) and truncation, for scale.
//
// Run with "--serve PORT [threads]" it instead serves the handler on
// 127.0.0.1:PORT until killed (for bench/dnsperf_blocked.sh).
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <thread>

#include "dns/handler.h"
#include "dns/listen.h"
#include "wire/message.h"

#include "alloc_count.h"

namespace {

using namespace velmo::dns;

velmo::ServerConfig config() {
  velmo::ServerConfig c;
  c.Level = "open";
  c.Block = {"doubleclick.net", "blocked.test", "ads.example.com"};
  return c;
}

std::vector<uint8_t> wireQuery(const char* name, uint16_t t) {
  Message m;
  m.hdr.id = 0x1234;
  m.hdr.rd = true;
  m.question.push_back(Question{*Name::fromText(name), t, kClassIN});
  m.additional.push_back(RR::makeOPT(1232));
  return *pack(m, true);
}

void BM_BlockedFastPath(benchmark::State& st) {
  velmo::Engine engine(config());
  Handler h(engine);
  const auto q = wireQuery("stats.g.doubleclick.net", type::A);
  uint8_t out[kFastReplyMax];
  size_t n = 0;
  velmo::Decision d;
  int64_t allocs = 0;
  for (auto _ : st) {
    const int64_t before = gAllocs.load(std::memory_order_relaxed);
    auto step = h.serveFast(q, out, n, d);
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(step);
    benchmark::DoNotOptimize(out);
  }
  st.counters["allocs/query"] = benchmark::Counter(double(allocs) / double(st.iterations()));
  st.counters["reply_bytes"] = double(n);
}
BENCHMARK(BM_BlockedFastPath);

// The codec alone, without the engine: screening + reading the question.
void BM_ScreenAndQuestion(benchmark::State& st) {
  const auto q = wireQuery("stats.g.doubleclick.net", type::A);
  QuestionView v;
  int64_t allocs = 0;
  for (auto _ : st) {
    const int64_t before = gAllocs.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(screen(q));
    benchmark::DoNotOptimize(readQuestion(q, v));
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  st.counters["allocs/query"] = benchmark::Counter(double(allocs) / double(st.iterations()));
}
BENCHMARK(BM_ScreenAndQuestion);

void BM_ParseAndPackReply(benchmark::State& st) {
  Message m;
  m.hdr.qr = true;
  m.question.push_back(Question{*Name::fromText("www.example.com."), type::A, kClassIN});
  m.answer.push_back(RR::makeCNAME(*Name::fromText("www.example.com."), 300, *Name::fromText("e1.a.akamaiedge.net.")));
  for (uint8_t i = 0; i < 4; ++i) m.answer.push_back(RR::makeA(*Name::fromText("e1.a.akamaiedge.net."), 20, {23, 1, 2, i}));
  const auto wire = *pack(m, true);
  std::vector<uint8_t> out;
  for (auto _ : st) {
    auto p = parse(wire);
    for (RR& rr : p->answer) rr.ttl = std::min(rr.ttl, 300u);
    (void)pack(*p, true, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParseAndPackReply);

int serve(uint16_t port, unsigned threads) {
  velmo::Engine engine(config());
  Handler h(engine);
  IoRunner io(threads);
  auto servers = listenDNS(io.context(), h, {"127.0.0.1:" + std::to_string(port)});
  if (!servers) {
    std::cerr << servers.error().text() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::cout << "serving on 127.0.0.1:" << port << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << "queries " << h.Queries.load() << " blocked " << h.Blocked.load() << std::endl;
  for (auto& s : *servers) s->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
    // Block the signals before any thread starts, so sigwait gets them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return serve(uint16_t(std::atoi(argv[2])), argc >= 4 ? unsigned(std::atoi(argv[3])) : 2u);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
