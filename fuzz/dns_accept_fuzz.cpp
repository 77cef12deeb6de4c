// The server's path on raw bytes: screening, the fast path, and the slow
// path with a resolver that answers from the request itself.
#include <asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dns/handler.h"

using namespace velmo::dns;

namespace {

class EchoResolver : public Resolver {
 public:
  using Resolver::Exchange;
  asio::awaitable<velmo::Result<Message>> Exchange(const Message& q, Deadline) override {
    Message r = q;
    r.hdr.qr = true;
    // Like a real upstream: its own OPT record, not the client's options.
    for (RR& rr : r.additional) {
      if (rr.type == type::OPT) rr = RR::makeOPT(4096);
    }
    if (!q.question.empty()) {
      r.answer.push_back(RR::makeCNAME(q.question[0].name, 86400, *Name::fromText("evil.example.")));
      r.answer.push_back(RR::makeA(q.question[0].name, 5, {1, 2, 3, 4}));
    }
    co_return r;
  }
};

velmo::ServerConfig config() {
  velmo::ServerConfig c;
  c.Level = "open";
  c.Block = {"blocked.test", "evil.example"};
  c.SafeSearch = {{"search.test", "safe.search.test"}};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static velmo::Engine engine(config());
  static Handler h(engine);
  static bool once = (h.SetUpstream(std::make_shared<EchoResolver>()), true);
  (void)once;
  const std::span<const uint8_t> in(data, size);
  uint8_t out[kFastReplyMax];
  size_t n = 0;
  velmo::Decision d;
  const auto step = h.serveFast(in, out, n, d);
  if (step == Handler::Step::Reply) {
    if (n > kFastReplyMax || !parse({out, n}).ok()) std::abort();
  } else if (step == Handler::Step::Forward) {
    asio::io_context ioc;
    std::vector<uint8_t> reply;
    const bool udp = size % 2;
    asio::co_spawn(ioc, h.serveSlow(in, d, udp, reply), asio::detached);
    ioc.run();
    auto r = parse(reply);
    if (!r.ok()) std::abort();
    if (udp && reply.size() > std::max<size_t>(512, parse(in)->udpSize())) std::abort();
  }
  return 0;
}
