#include "service/control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "dns/explain.h"
#include "policy/domainset.h"

namespace velmo {

namespace {

bool fillAddr(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path || path.size() > kSocketPathMax) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Waits until `fd` is ready for `events` or `deadline` passes. With a `wake`
// descriptor, also gives up as soon as that one becomes readable (the socket
// is stopping).
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline, int wake = -1) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, int(std::min<int64_t>(left.count(), 60000)));
    if (r > 0) return p[0].revents != 0 && !(wake >= 0 && p[1].revents);
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads one line (without its newline) of at most `max` bytes by `deadline`.
// False on a timeout, a closed connection before the newline, or a longer line.
bool readLine(int fd, size_t max, std::chrono::steady_clock::time_point deadline, std::string& line, int wake = -1) {
  char buf[4096];
  for (;;) {
    if (!waitFd(fd, POLLIN, deadline, wake)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, size_t(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line.size() <= max;
    }
    if (line.size() > max) return false;
  }
}

bool writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline, int wake = -1) {
  while (!data.empty()) {
    if (!waitFd(fd, POLLOUT, deadline, wake)) return false;
#ifdef MSG_NOSIGNAL
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
#else
    ssize_t n = ::send(fd, data.data(), data.size(), 0);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string errorLine(const std::string& text) { return writeCompactJSON(Json{{"error", text}}); }

}  // namespace

std::string controlSocketPath() {
  std::string inData = dataFile("control.sock");
  if (inData.size() <= kSocketPathMax) return inData;
  return fmt::format("{}/{:016x}.sock", systemPath(kControlRuntimeDir), hashName(dataDir()));
}

Result<std::unique_ptr<RunLock>> RunLock::take() {
  if (Error e = makeDirs(dataDir(), 0755)) return e;
  const std::string path = dataFile("run.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error::New("a filter is already running on this data directory (" + dataDir() + ")");
    return errnoError("lock", path, err);
  }
  return std::unique_ptr<RunLock>(new RunLock(fd));
}

RunLock::~RunLock() { ::close(fd_); }

long peerUid(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return long(cred.uid);
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return -1;
  return long(uid);
#endif
}

Result<std::unique_ptr<ControlSocket>> ControlSocket::open(const std::string& path, dns::Handler& h,
                                                           asio::io_context& io) {
  sockaddr_un sa;
  if (!fillAddr(path, sa)) return Error::New("control socket: path too long: " + path);
  // A socket in the runtime folder: the folder is made root's alone; one
  // that someone else made, or that is not a folder, is not used.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir == systemPath(kControlRuntimeDir)) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", dir, errno);
    struct stat d{};
    if (::lstat(dir.c_str(), &d) != 0) return errnoError("stat", dir, errno);
    if (!S_ISDIR(d.st_mode) || d.st_uid != ::geteuid()) {
      return Error::New("control socket: " + dir + " is not a folder of the service's own");
    }
    if ((d.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errnoError("chmod", dir, errno);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errnoError("socket", path, errno);
  closeOnExec(fd);
  // Whatever stands at the name is replaced: an old socket left by a filter
  // that did not end cleanly, or a file or folder put there. The run lock
  // says no filter is using it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::remove_all(path, ec);
    } else {
      ::unlink(path.c_str());
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = errnoError("bind", path, errno);
    ::close(fd);
    return e;
  }
  // Only the service's own user may connect; the peer's user id is checked
  // on every connection as well.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    Error e = errnoError("listen", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  int wake[2];
  if (::pipe(wake) != 0) {
    Error e = errnoError("pipe", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  closeOnExec(wake[0]);
  closeOnExec(wake[1]);
  auto sock = std::unique_ptr<ControlSocket>(new ControlSocket(path, fd, wake[0], wake[1], h, io));
  if (::lstat(path.c_str(), &st) == 0) {
    sock->dev_ = static_cast<unsigned long long>(st.st_dev);
    sock->ino_ = static_cast<unsigned long long>(st.st_ino);
  }
  return sock;
}

ControlSocket::ControlSocket(std::string path, int fd, int wakeRead, int wakeWrite, dns::Handler& h,
                             asio::io_context& io)
    : path_(std::move(path)), fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), handler_(h), io_(io) {
  thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket() {
  stopping_.store(true);
  char c = 0;
  while (::write(wakeWrite_, &c, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  {
    std::unique_lock lock(clients_->mu);
    clients_->done.wait(lock, [this] { return clients_->active == 0; });
  }
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (stillOurs()) ::unlink(path_.c_str());
}

bool ControlSocket::stillOurs() const {
  struct stat st{};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         static_cast<unsigned long long>(st.st_dev) == dev_ && static_cast<unsigned long long>(st.st_ino) == ino_;
}

void ControlSocket::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      logf("control socket: poll: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    closeOnExec(conn);
    // Another user learns nothing, not even that the filter is there.
    if (peerUid(conn) != long(::geteuid())) {
      ::close(conn);
      continue;
    }
    bool room = false;
    {
      std::lock_guard g(clients_->mu);
      if (clients_->active < kControlClients) {
        ++clients_->active;
        room = true;
      }
    }
    if (!room) {
      // Said at once, without reading the request: the client may ask again.
      (void)writeAll(conn, errorLine(kControlBusy) + "\n",
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      ::close(conn);
      continue;
    }
    try {
      std::thread([this, conn, clients = clients_] {
        answer(conn);
        ::close(conn);
        std::lock_guard g(clients->mu);
        --clients->active;
        clients->done.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      logf("control socket: can't start a thread: {}", e.what());
      (void)writeAll(conn, errorLine(kControlBusy) + "\n",
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      ::close(conn);
      std::lock_guard g(clients_->mu);
      --clients_->active;
      clients_->done.notify_all();
    }
  }
}

void ControlSocket::answer(int conn) {
  std::string request;
  if (!readLine(conn, kControlRequestMax, std::chrono::steady_clock::now() + kControlRequestWait, request,
                wakeRead_)) {
    return;
  }
  std::string line = reply(request) + "\n";
  (void)writeAll(conn, line, std::chrono::steady_clock::now() + kControlRequestWait, wakeRead_);
}

std::string ControlSocket::reply(const std::string& request) {
  auto parsed = parseJSON(request);
  if (!parsed || !parsed->is_object()) return errorLine("bad request");
  std::string name, typeText = "A";
  auto it = parsed->find("explain");
  if (it == parsed->end() || fromJSON(*it, name)) return errorLine("bad request");
  if (auto t = parsed->find("type"); t != parsed->end() && fromJSON(*t, typeText)) return errorLine("bad request");
  auto qtype = dns::typeFromText(typeText);
  if (!qtype) return errorLine("unknown query type: " + typeText);

  // The CNAME check gets its own limit, shorter than a query's when the
  // query's is long: the decision is known at once and should not wait for
  // a slow upstream.
  const auto limit = std::min<std::chrono::milliseconds>(handler_.Timeout, kExplainCheckLimit);
  const auto deadline = dns::Handler::Clock::now() + limit;
  auto line = [](dns::Handler& h, std::string n, uint16_t t,
                 dns::Handler::Clock::time_point d) -> asio::awaitable<std::string> {
    Result<Json> r = co_await dns::explainQuery(h, std::move(n), t, d);
    co_return r ? writeCompactJSON(*r) : errorLine(r.error().text());
  };
  try {
    std::future<std::string> f = asio::co_spawn(io_, line(handler_, name, *qtype, deadline), asio::use_future);
    // The upstream ends its exchange by the deadline; a moment more covers a
    // busy loop. A stop does not wait for the answer at all.
    const auto giveUp = std::chrono::steady_clock::now() + limit + std::chrono::seconds(2);
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stopping_.load()) return errorLine("the filter is stopping");
      if (std::chrono::steady_clock::now() >= giveUp) return errorLine("the filter did not finish the explanation in time");
    }
    std::string out = f.get();
    if (out.size() > kControlReplyMax) return errorLine("the answer is too long");
    return out;
  } catch (const std::exception& e) {
    return errorLine(std::string("couldn't explain: ") + e.what());
  }
}

Result<std::string> askControl(const std::string& path, const std::string& requestLine,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un sa;
  if (!fillAddr(path, sa)) return Error::New("the filter is not running");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errnoError("socket", path, errno);
  closeOnExec(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return Error::New("the filter is not running");
    return errnoError("connect", path, err);
  }
  std::string reply;
  // A busy filter answers and closes without reading the request, so the
  // reply is read even when the request could not be written in full.
  (void)writeAll(fd, requestLine + "\n", deadline);
  const bool ok = readLine(fd, kControlReplyMax, deadline, reply);
  ::close(fd);
  if (!ok) return Error::New("the filter did not answer");
  return reply;
}

}  // namespace velmo
