// How long `explain` takes with a million names in the lists: the engine's
// Explain alone, and the whole question over the control socket (request,
// the explanation on the DNS loop, the CNAME check through an upstream that
// answers at once, the reply), as the command line asks it.
//
//   explain_bench [names]   (default 1000000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "dns/handler.h"
#include "dns/server.h"
#include "policy/engine.h"
#include "service/control.h"

namespace {

using namespace velmo;
using Steady = std::chrono::steady_clock;

// An upstream that answers every question at once with no records.
class InstantUpstream : public dns::Resolver {
 public:
  asio::awaitable<Result<dns::Message>> Exchange(const dns::Message& q, Deadline) override {
    dns::Message r;
    r.hdr = q.hdr;
    r.hdr.qr = true;
    r.question = q.question;
    co_return r;
  }
};

struct Figures {
  double p50, p99, max;
};

template <class F>
Figures measure(int rounds, F&& f) {
  std::vector<double> ms;
  ms.reserve(size_t(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Steady::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", what, f.p50, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1'000'000;
  const char* categories[] = {"adult", "gambling", "bypass", "no-safe-search"};

  ServerConfig cfg = Defaults();
  cfg.Block = {"shared.example"};
  cfg.Allow = {"kids.example"};
  cfg.Lists.clear();
  for (const char* c : categories) cfg.Lists.push_back({c, std::string("https://127.0.0.1/") + c + ".txt"});
  Engine engine(cfg);

  // Generated names, one list per category; the last names of each list
  // are the ones asked about, so they are in the lists for sure.
  auto t0 = Steady::now();
  for (size_t c = 0; c < 4; ++c) {
    std::string text;
    const size_t n = total / 4;
    text.reserve(n * 24);
    for (size_t i = 0; i < n; ++i) text += "site" + std::to_string(i) + "-" + std::to_string(c) + ".example\n";
    text += "shared.example\n";
    engine.SetList(categories[c], *ParseDomainList(std::string_view(text)));
  }
  int64_t names = 0;
  for (auto& [c, n] : engine.ListSizes()) names += n;
  std::printf("names in the lists: %lld (built in %.0f ms)\n", (long long)names,
              std::chrono::duration<double, std::milli>(Steady::now() - t0).count());

  const int rounds = 2000;
  print("Engine::Explain, name on all four lists", measure(rounds, [&](int) { (void)engine.Explain("www.shared.example"); }));
  print("Engine::Explain, name on no list", measure(rounds, [&](int i) {
          (void)engine.Explain("unlisted" + std::to_string(i) + ".example");
        }));

  dns::Handler handler(engine);
  handler.SetUpstream(std::make_shared<InstantUpstream>());
  dns::IoRunner io(2);
  const std::string dir = std::filesystem::temp_directory_path() / ("velmo-explain-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/control.sock";
  auto sock = ControlSocket::open(path, handler, io.context());
  if (!sock) {
    std::fprintf(stderr, "%s\n", sock.error().text().c_str());
    return 1;
  }
  auto ask = [&](const std::string& name) {
    auto r = askControl(path, writeCompactJSON(Json{{"explain", name}, {"type", "A"}}), std::chrono::seconds(10));
    if (!r || r->find("\"decision\"") == std::string::npos) {
      std::fprintf(stderr, "no explanation: %s\n", r ? r->c_str() : r.error().text().c_str());
      std::exit(1);
    }
  };
  print("control socket, blocked name (4 lists + rule)", measure(rounds, [&](int) { ask("www.shared.example"); }));
  print("control socket, allowed name (CNAME check)", measure(rounds, [&](int i) {
          ask("unlisted" + std::to_string(i) + ".example");
        }));
  sock->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
