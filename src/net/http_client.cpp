// HttpClient: one curl multi handle per client, driven by Asio through curl's
// multi-socket interface. curl tells us which sockets to watch
// (CURLMOPT_SOCKETFUNCTION) and when to wake it (CURLMOPT_TIMERFUNCTION); we
// wait on those with Asio and feed readiness back with curl_multi_socket_action.
// Every call into the multi handle, and every callback out of it, runs on one
// strand, so curl is never entered from two threads at once.
//
// A request is a coroutine: resolve the host through the HostResolver, pin the
// answer into curl (CURLOPT_RESOLVE), run one transfer on the multi handle,
// and repeat for each redirect.
#include "net/http_client.h"
#include "net/completion.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include "base/log.h"
#include "base/settings.h"
#include "base/version.h"
#include "net/url.h"

namespace velmo::net {
namespace {

constexpr int kMaxRedirects = 10;
// Easy handles kept per client for reuse once their transfer is over (see
// takeEasy). Answers come back in bursts under load (one read of a busy HTTP/2
// connection ends many transfers), so a small store would overflow and then
// run dry; a kept handle holds curl's receive buffer (16 KB by default).
constexpr size_t kMaxSpareHandles = 128;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// curl's built-in CA bundle file ("" when it has none).
std::string systemBundlePath() {
  std::string path;
  if (CURL* probe = curl_easy_init()) {
    char* p = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &p) == CURLE_OK && p) path = p;
    curl_easy_cleanup(probe);
  }
  return path;
}

using CurlCompletion = Completion<CURLcode>;

std::string osErrorText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

const std::string& userAgent() {
  static const std::string ua = std::string("velmo-guard/") + kVersion;
  return ua;
}

Error failure(Failure::Kind kind, std::string text) { return Error::WithDetail(std::move(text), Failure{kind}); }

}  // namespace

// The CA file curl is given: the system's bundle, or when VELMO_GUARD_CA_FILE
// names extra authorities, a file holding the system's bundle followed by
// them (CURLOPT_CAINFO would replace the system bundle rather than add to it,
// and Debian's libcurl ignores SSL_CERT_FILE). That file is written once per
// process (a private temporary file): a path lets curl keep its parsed CA
// store between transfers, where an in-memory bundle would be copied and
// compared on every transfer.
std::string trustedBundlePath() {
  std::string extraPath = caFile();
  if (extraPath.empty()) return systemBundlePath();
  static std::mutex mu;
  static std::map<std::string, std::string> written;  // extra CA file -> bundle file
  std::lock_guard g(mu);
  if (auto it = written.find(extraPath); it != written.end()) return it->second;

  std::string extra = readFile(extraPath);
  if (extra.empty()) logf("https: cannot read CA file {}", extraPath);
  std::string sysPath = systemBundlePath();
  std::string system = sysPath.empty() ? std::string() : readFile(sysPath);
  std::string bundle = system + "\n" + extra;
  char tmpl[] = "/tmp/velmo-guard-ca-XXXXXX";
  int fd = ::mkstemp(tmpl);  // mode 0600, ours alone
  if (fd < 0) return {};
  bool ok = ::write(fd, bundle.data(), bundle.size()) == static_cast<ssize_t>(bundle.size());
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl);
    return {};
  }
  if (written.empty()) {
    std::atexit([] {
      for (const auto& [extraFile, bundleFile] : written) ::unlink(bundleFile.c_str());
    });
  }
  written[extraPath] = tmpl;
  return tmpl;
}

// One transfer: one easy handle, one hop of a request.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  std::string body;  // request body; curl reads it in place
  size_t maxBody = 0;
  std::string received;
  bool truncated = false;
  bool allowResolver = false;  // see onResolverStart
  char errbuf[CURL_ERROR_SIZE] = {};
  // Owned by the strand from here on.
  std::unique_ptr<CurlCompletion> done;
  bool added = false, removed = false, finished = false, canceled = false;
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  struct Sock {
    explicit Sock(const asio::strand<asio::any_io_executor>& s) : sock(s) {}
    asio::ip::tcp::socket sock;
    int want = 0;  // CURL_POLL_* that curl asked for
    bool reading = false, writing = false, closed = false;
  };

  Impl(asio::any_io_executor ex, Options o)
      : opts(std::move(o)), strand(asio::make_strand(ex)), timer(strand), caBundle(trustedBundlePath()) {
    globalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, opts.tryHttp2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    if (opts.maxIdle > 0) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.maxIdle));
    if (opts.maxPerHost > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opts.maxPerHost));
    }
  }

  ~Impl() {
    for (CURL* e : spareEasy) curl_easy_cleanup(e);
    destroying = true;
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    curl_multi_cleanup(multi);  // closes cached connections through onClose
    for (auto& [fd, s] : sockets) {
      std::error_code ec;
      s->sock.close(ec);
    }
  }

  // ---- curl callbacks (all on the strand) ----

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return 0;
    it->second->want = what == CURL_POLL_REMOVE ? 0 : what;
    self->arm(it->second);
    return 0;
  }

  // curl's one timer. curl moves it on nearly every step of every transfer
  // (to 0 when a transfer is added, to the earliest limit of its transfers
  // after that), and moving an Asio timer costs a cancelled wait and usually a
  // kernel timer update. So "at once" (0) is no timer but a post to the strand
  // (curl must not be entered from its own callback), and any other expiry is
  // only noted: the armed wait is moved only when curl wants to be woken
  // sooner than it would be, and a wait that ends before curl's expiry waits
  // again for the rest.
  static int onTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (self->destroying) return 0;
    if (ms < 0) {
      self->timerDue.reset();
      return 0;
    }
    if (ms == 0) {
      self->postKick();
      return 0;
    }
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    self->timerDue = due;
    if (!self->timerArmed || due < self->timer.expiry()) self->armTimer(due);
    return 0;
  }

  void postKick() {
    if (timerKickPosted) return;
    timerKickPosted = true;
    asio::post(strand, [w = weak_from_this()] {
      auto s = w.lock();
      if (!s) return;
      s->timerKickPosted = false;
      if (!s->destroying) s->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void armTimer(std::chrono::steady_clock::time_point at) {
    timerArmed = true;
    timer.expires_at(at);  // a wait still pending ends as aborted; its generation is stale
    timer.async_wait([w = weak_from_this(), gen = ++timerGen](std::error_code ec) {
      auto s = w.lock();
      if (!s || ec || gen != s->timerGen || s->destroying) return;
      s->timerArmed = false;
      if (!s->timerDue) return;
      if (std::chrono::steady_clock::now() < *s->timerDue) return s->armTimer(*s->timerDue);
      s->timerDue.reset();
      s->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Every socket curl uses is an Asio socket of ours, so that we can wait on it.
  static curl_socket_t onOpen(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || (addr->family != AF_INET && addr->family != AF_INET6)) {
      return CURL_SOCKET_BAD;
    }
    auto s = std::make_shared<Sock>(self->strand);
    std::error_code ec;
    s->sock.open(addr->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (ec) return CURL_SOCKET_BAD;
    curl_socket_t fd = s->sock.native_handle();
    self->sockets[fd] = std::move(s);
    return fd;
  }

  static int onClose(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return ::close(fd);
    it->second->closed = true;
    std::error_code ec;
    it->second->sock.close(ec);
    self->sockets.erase(it);
    return 0;
  }

  // curl calls this before it would start a name lookup of its own. Every name
  // is pinned with CURLOPT_RESOLVE beforehand, so a lookup only ever starts for
  // an IPv6 literal URL host (which CURLOPT_RESOLVE cannot name); curl turns
  // that literal into an address without asking any resolver. Anything else
  // is refused, so no name ever reaches the system resolver.
  static int onResolverStart(void*, void*, void* userp) {
    return static_cast<Transfer*>(userp)->allowResolver ? 0 : 1;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    size_t room = t->maxBody - t->received.size();
    if (len > room) {
      t->received.append(data, room);
      t->truncated = true;
      return 0;  // stops the transfer (CURLE_WRITE_ERROR), seen as success below
    }
    t->received.append(data, len);
    return len;
  }

  // ---- the event loop (on the strand) ----

  void arm(const std::shared_ptr<Sock>& s) {
    if (destroying || s->closed) return;
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sock.async_wait(asio::socket_base::wait_read, [w = weak_from_this(), s](std::error_code ec) {
        s->reading = false;
        if (auto self = w.lock(); self && !ec) self->ready(s, CURL_POLL_IN, CURL_CSELECT_IN);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sock.async_wait(asio::socket_base::wait_write, [w = weak_from_this(), s](std::error_code ec) {
        s->writing = false;
        if (auto self = w.lock(); self && !ec) self->ready(s, CURL_POLL_OUT, CURL_CSELECT_OUT);
      });
    }
  }

  void ready(const std::shared_ptr<Sock>& s, int poll, int select) {
    if (s->closed || !(s->want & poll)) return;
    action(s->sock.native_handle(), select);
    arm(s);  // still wanted: wait again (level-triggered, as curl expects)
  }

  void action(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) continue;
      auto t = it->second;
      t->removed = true;
      active.erase(it);
      finish(*t, code);
    }
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (t->canceled) return finish(*t, CURLE_ABORTED_BY_CALLBACK);
    CURLMcode mc = curl_multi_add_handle(multi, t->easy);
    if (mc != CURLM_OK) {
      std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(mc));
      return finish(*t, CURLE_FAILED_INIT);
    }
    t->added = true;
    active[t->easy] = t;
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    t->canceled = true;
    if (!t->added) return;  // start() sees the flag
    curl_multi_remove_handle(multi, t->easy);
    t->removed = true;
    active.erase(t->easy);
    finish(*t, CURLE_ABORTED_BY_CALLBACK);
  }

  void finish(Transfer& t, CURLcode code) {
    if (t.finished) return;
    t.finished = true;
    if (auto d = std::move(t.done)) d->complete(code);
  }

  // Runs one transfer on the multi handle; completes with its CURLcode.
  template <class Token>
  static auto perform(std::shared_ptr<Impl> self, std::shared_ptr<Transfer> t, Token&& token) {
    return asio::async_initiate<Token, void(CURLcode)>(
        [](auto handler, std::shared_ptr<Impl> self, std::shared_ptr<Transfer> t) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([self, w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
              asio::post(self->strand, [self, w] {
                if (auto t = w.lock()) self->cancel(t);
              });
            });
          }
          t->done = keepCompletion<CURLcode>(std::move(handler), self->strand.get_inner_executor());
          asio::post(self->strand, [self, t] { self->start(t); });
        },
        token, std::move(self), std::move(t));
  }

  // ---- easy handles ----
  // A fresh easy handle costs several allocations (some of them large buffers)
  // to make and as many to free, on every transfer. Handles whose transfer is
  // over are reset (every option back to curl's default) and kept for the next
  // transfer instead; prepare() then sets every option as for a new handle.

  CURL* takeEasy() {
    {
      std::lock_guard g(spareMu);
      if (!spareEasy.empty()) {
        CURL* e = spareEasy.back();
        spareEasy.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  // Takes the easy handle of a transfer that is over (out of the multi handle,
  // its results read) for reuse.
  void giveBack(Transfer& t) {
    if (!t.easy || !t.finished || (t.added && !t.removed)) return;
    CURL* e = std::exchange(t.easy, nullptr);
    bool keep;
    {
      std::lock_guard g(spareMu);
      keep = spareEasy.size() + spareReserved < kMaxSpareHandles;
      if (keep) ++spareReserved;
    }
    if (!keep) {
      // Enough spares already. Cleaned up with its options still set: a reset
      // handle (CURLOPT_NOSIGNAL off) would install and remove a SIGPIPE
      // handler on cleanup.
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    // Some curl versions' curl_easy_reset leave a CURLOPT_RESOLVE list that was
    // never loaded (a transfer canceled early) pending in the handle, to be
    // read by its next transfer after we freed it; it is dropped here.
    curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
    std::lock_guard g(spareMu);
    --spareReserved;
    spareEasy.push_back(e);
  }

  // ---- one request ----

  Result<std::shared_ptr<Transfer>> prepare(const std::string& method, const std::string& url, const URLParts& u,
                                            const std::vector<std::string>& addrs,
                                            const std::vector<const Header*>& headers, const std::string& body,
                                            size_t maxBody, std::chrono::milliseconds remaining) {
    auto t = std::make_shared<Transfer>();
    t->easy = takeEasy();
    if (!t->easy) return Error::New("http: cannot create a transfer");
    t->maxBody = maxBody;
    t->body = body;
    CURL* e = t->easy;

    // Name resolution: pinned, never curl's or the system's.
    if (u.ipv6Literal) {
      if (addrs.size() != 1 || addrs[0] != u.host) {
        return failure(Failure::Resolve, fmt::format("cannot dial {} elsewhere than at itself", u.host));
      }
      t->allowResolver = true;
    } else {
      std::string entry = fmt::format("{}:{}:", u.host, u.port);
      for (size_t i = 0; i < addrs.size(); ++i) {
        if (i) entry += ',';
        entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
      }
      t->resolve = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    }
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Impl::onResolverStart);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, t.get());

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed in request()
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can undo
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.tryHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, opts.tryHttp2 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // One CA file and no CA directory: then curl parses the file once per
    // client and shares the store between connections. (Debian's libcurl also
    // names /etc/ssl/certs, which holds the same authorities as its bundle and
    // would make every connection parse them again: ~1 MB and several ms each.)
    if (!caBundle.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, caBundle.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }

    // Time limits. curl has one limit for the whole connect phase, which takes
    // in every address tried and the TLS handshake; it cannot time the
    // handshake alone. So the phase gets the per-address connect limit once
    // per address plus the handshake limit. (curl also splits its connect time
    // between addresses itself, so a single address may get somewhat less or
    // more than its share.)
    auto connectLimit = opts.connectTimeout * static_cast<long>(std::max<size_t>(1, addrs.size())) + opts.tlsTimeout;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long>(1, connectLimit.count())));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, remaining.count())));
    if (opts.idleTimeout.count() > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleTimeout.count()));

    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);

    bool expectSet = false;
    for (const Header* h : headers) {
      if (h->name.empty() || h->name.find_first_of(":\r\n") != std::string::npos ||
          h->value.find_first_of("\r\n") != std::string::npos) {
        return Error::New(fmt::format("bad header \"{}\"", h->name));
      }
      std::string line = h->value.empty() ? h->name + ";" : h->name + ": " + h->value;
      t->headers = curl_slist_append(t->headers, line.c_str());
      if (strcasecmp(h->name.c_str(), "Expect") == 0) expectSet = true;
    }
    if (!expectSet) t->headers = curl_slist_append(t->headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || !t->body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return t;
  }

  static Error transferError(const Transfer& t, CURLcode code, const std::string& method, const std::string& url) {
    std::string where = fmt::format("{} {}", method, redactURL(url));
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    long osErr = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErr);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return failure(Failure::Timeout, fmt::format("{}: timeout ({})", where, detail));
      case CURLE_COULDNT_CONNECT:
        return failure(Failure::Connect, osErr ? fmt::format("{}: {} ({})", where, osErrorText(osErr), detail)
                                               : fmt::format("{}: {}", where, detail));
      case CURLE_COULDNT_RESOLVE_HOST:
        return failure(Failure::Resolve, fmt::format("{}: {}", where, detail));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return failure(Failure::Tls, fmt::format("{}: tls: {}", where, detail));
      default:
        return failure(Failure::Other, fmt::format("{}: {}", where, detail));
    }
  }

  // No connection could be made to any address (refused, unreachable, or the
  // connect phase ran out of time before connecting).
  static bool connectFailed(const Transfer& t, CURLcode code) {
    if (code == CURLE_COULDNT_CONNECT) return true;
    if (code != CURLE_OPERATION_TIMEDOUT) return false;
    curl_off_t connected = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
    return connected == 0;
  }

  static asio::awaitable<Result<Response>> run(std::shared_ptr<Impl> self, Request req) {
    Result<Response> out = Error::New("http: no answer");
    try {
      out = co_await self->follow(self, std::move(req));
    } catch (const std::system_error& e) {
      out = e.code() == asio::error::operation_aborted ? failure(Failure::Canceled, "canceled")
                                                       : Error::New(fmt::format("http: {}", e.what()));
    } catch (const std::exception& e) {
      out = Error::New(fmt::format("http: {}", e.what()));
    }
    co_return out;
  }

  // The state of one request across its redirects. Plain functions only: the
  // coroutine below just awaits between them and has a single co_return (g++
  // 12 mishandles locals on early returns from coroutine loops).
  struct Hops {
    Hops(Request r, std::chrono::milliseconds clientLimit)
        : req(std::move(r)), method(req.method), body(std::move(req.body)), url(req.url) {
      auto limit = req.timeout.count() > 0 ? std::min(req.timeout, clientLimit) : clientLimit;
      deadline = std::chrono::steady_clock::now() + limit;
    }

    Result<URLParts> target() {
      auto u = parseURL(url);
      if (!u) return failure(Failure::BadURL, u.error().text());
      if (redirects == 0) origin = *u;
      return u;
    }

    std::chrono::milliseconds remaining() const {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    }

    // The headers for a hop to `u`: a secret header goes only to the origin
    // the caller addressed.
    std::vector<const Header*> headersFor(const URLParts& u) const {
      std::vector<const Header*> out;
      bool home = sameOrigin(u, origin);
      for (const Header& h : req.headers) {
        if (h.sensitive && !home) continue;
        if (bodyDropped && strcasecmp(h.name.c_str(), "Content-Type") == 0) continue;
        out.push_back(&h);
      }
      return out;
    }

    // After a transfer: the final result, or nothing when a redirect is to be followed.
    std::optional<Result<Response>> after(Transfer& t, CURLcode code, const URLParts& u, HostResolver& resolver) {
      if (t.canceled) return Result<Response>(failure(Failure::Canceled, "canceled"));
      if (code == CURLE_WRITE_ERROR && t.truncated) code = CURLE_OK;
      if (code != CURLE_OK) {
        if (connectFailed(t, code)) resolver.connectFailed(u.host);
        return Result<Response>(transferError(t, code, method, url));
      }
      Response r;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.status);
      char* redirect = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &redirect);
      bool isRedirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
      if (isRedirect && redirect && *redirect) {
        if (++redirects > kMaxRedirects) {
          return Result<Response>(failure(Failure::TooManyRedirects, fmt::format("{} {}: stopped after {} redirects",
                                                                                   req.method, redactURL(req.url),
                                                                                   kMaxRedirects)));
        }
        if ((r.status == 303 && method != "HEAD") || ((r.status == 301 || r.status == 302) && method == "POST")) {
          method = "GET";
          bodyDropped = true;
          body.clear();
        }
        url = redirect;
        return std::nullopt;
      }
      char* ct = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &ct);
      if (ct) r.contentType = ct;
      r.url = url;
      r.body = std::move(t.received);
      r.truncated = t.truncated;
      return Result<Response>(std::move(r));
    }

    const Request req;
    std::string method, body, url;
    URLParts origin;
    std::chrono::steady_clock::time_point deadline;
    int redirects = 0;
    bool bodyDropped = false;
  };

  asio::awaitable<Result<Response>> follow(std::shared_ptr<Impl> self, Request req) {
    Hops hops(std::move(req), opts.requestTimeout);
    Result<Response> out = Error::New("http: no answer");
    if (!opts.resolver) out = failure(Failure::Resolve, "http: no resolver");
    while (opts.resolver) {
      Result<URLParts> u = hops.target();
      if (!u) {
        out = u.error();
        break;
      }
      Result<std::vector<std::string>> addrs = co_await opts.resolver->resolve(u->host);
      if (!addrs) {
        out = addrs.error();
        break;
      }
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        out = failure(Failure::Canceled, "canceled");
        break;
      }
      auto remaining = hops.remaining();
      if (remaining.count() <= 0) {
        out = failure(Failure::Timeout, fmt::format("{} {}: timeout", hops.method, redactURL(hops.url)));
        break;
      }
      Result<std::shared_ptr<Transfer>> t =
          prepare(hops.method, hops.url, *u, *addrs, hops.headersFor(*u), hops.body, hops.req.maxBody, remaining);
      if (!t) {
        out = t.error();
        break;
      }
      CURLcode code = co_await perform(self, *t, asio::use_awaitable);
      std::optional<Result<Response>> done = hops.after(**t, code, *u, *opts.resolver);
      giveBack(**t);
      if (done) {
        out = std::move(*done);
        break;
      }
    }
    co_return out;
  }

  Options opts;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // curl's timer (onTimer): when curl wants to be woken, whether a wait is
  // armed, which wait is current, whether an "at once" run is queued.
  std::optional<std::chrono::steady_clock::time_point> timerDue;
  bool timerArmed = false, timerKickPosted = false;
  uint64_t timerGen = 0;
  const std::string caBundle;
  CURLM* multi = nullptr;
  bool destroying = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::mutex spareMu;
  std::vector<CURL*> spareEasy;  // reset handles, ready for the next transfer
  size_t spareReserved = 0;      // handles being reset to join spareEasy
};

HttpClient::HttpClient(asio::any_io_executor ex, Options opts)
    : impl_(std::make_shared<Impl>(ex, std::move(opts))), ex_(std::move(ex)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<Response>> HttpClient::request(Request req) { return Impl::run(impl_, std::move(req)); }

namespace {
asio::awaitable<void> runInto(std::shared_ptr<HttpClient::Impl> impl, Request req,
                              std::shared_ptr<std::promise<Result<Response>>> out) {
  out->set_value(co_await HttpClient::Impl::run(std::move(impl), std::move(req)));
}
}  // namespace

Result<Response> HttpClient::requestBlocking(Request req, StopToken stop) {
  if (stop.stop_requested()) return failure(Failure::Canceled, "canceled");
  // The request runs on a strand of its own; its cancellation signal and the
  // flag below are only touched on that strand.
  struct Call {
    asio::cancellation_signal signal;
    bool finished = false;
    std::promise<Result<Response>> out;
  };
  auto strand = asio::make_strand(ex_);
  auto call = std::make_shared<Call>();
  auto out = std::shared_ptr<std::promise<Result<Response>>>(call, &call->out);
  auto result = call->out.get_future();
  asio::co_spawn(strand, runInto(impl_, std::move(req), out),
                 asio::bind_cancellation_slot(call->signal.slot(), [call](std::exception_ptr e) {
                   call->finished = true;
                   call->signal.slot().clear();
                   if (e) {
                     try {
                       call->out.set_value(Error::New("http: request failed"));
                     } catch (const std::future_error&) {
                     }
                   }
                 }));
  StopCallback onStop(stop, [strand, call] {
    asio::post(strand, [call] {
      if (!call->finished) call->signal.emit(asio::cancellation_type::terminal);
    });
  });
  return result.get();
}

}  // namespace velmo::net
