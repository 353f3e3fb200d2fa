#include "app/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/router.h"
#include "core/error.h"

namespace folvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto headerTimeout = std::chrono::seconds(30);
// After an early reply (a body over its limit), how long unread input is
// drained so that closing doesn't reset the connection before the client has
// read the reply.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr size_t requestsPerConnection = 1000;

int pollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  return p.revents;
}

int msUntil(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// One accepted socket, read through a buffer. Reads wait at most until the
// header deadline while a request's headers are read, and without limit once
// the handler reads the body.
class SocketConnection : public httplib::Stream, public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}

  // Waits for the first byte of the next request; false when none comes in
  // time or the client closed.
  bool awaitRequest() {
    headerDeadline_ = Clock::now() + headerTimeout;
    inHeaders_ = true;
    bodyRead_ = 0;
    bodyLimit_ = -1;
    limitHit_ = false;
    cutOff_ = false;
    bodyExpected_ = false;
    bodyConsumed_ = false;
    closeAfterReply_ = false;
    if (begin_ < end_) return true;
    return fill();
  }

  // Headers are in: the body (if any) is read without a time limit.
  void headersDone(const httplib::Request& request) {
    inHeaders_ = false;
    bodyExpected_ = request.has_header("Transfer-Encoding") ||
                    (request.has_header("Content-Length") &&
                     request.get_header_value("Content-Length") != "0");
  }

  bool mustClose() const { return closeAfterReply_ || (bodyExpected_ && !bodyConsumed_); }
  bool limitExceeded() const { return limitHit_; }

  // Closes without resetting: stop sending, drain what the client still
  // sends for a short while, then close.
  void lingeringClose() {
    ::shutdown(fd_, SHUT_WR);
    auto end = Clock::now() + lingerTime;
    char sink[16384];
    while (Clock::now() < end) {
      int ready = pollFor(fd_, POLLIN, msUntil(end));
      if (ready <= 0) break;
      ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) break;
    }
  }

  // httplib::Stream
  bool is_readable() const override {
    if (begin_ < end_) return true;
    int timeout = inHeaders_ ? msUntil(headerDeadline_) : -1;
    return pollFor(fd_, POLLIN, timeout) > 0;
  }
  bool is_writable() const override { return pollFor(fd_, POLLOUT, -1) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (!inHeaders_ && bodyLimit_ >= 0) {
      std::int64_t allowed = bodyLimit_ - bodyRead_;
      // One byte past the limit tells a body that is too large from one
      // that ends right at it.
      if (static_cast<std::int64_t>(size) > allowed + 1) size = static_cast<size_t>(allowed + 1);
    }
    if (begin_ == end_ && !fill()) {
      if (!inHeaders_) cutOff_ = true;
      return -1;
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    if (!inHeaders_) {
      bodyRead_ += static_cast<std::int64_t>(n);
      if (bodyLimit_ >= 0 && bodyRead_ > bodyLimit_) {
        limitHit_ = true;
        closeAfterReply_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Connection
  bool clientGone() const override {
    int revents = pollFor(fd_, POLLRDHUP, 0);
    return revents > 0 && (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  void limitBody(std::int64_t limit) override { bodyLimit_ = bodyRead_ + limit; }
  bool bodyLimitHit() const override { return limitHit_; }
  bool bodyCutOff() const override { return cutOff_; }
  void bodyConsumed() override { bodyConsumed_ = true; }
  void closeAfterReply() override { closeAfterReply_ = true; }

 private:
  bool fill() {
    begin_ = end_ = 0;
    for (;;) {
      int timeout = inHeaders_ ? msUntil(headerDeadline_) : -1;
      int ready = pollFor(fd_, POLLIN, timeout);
      if (ready <= 0) return false;
      ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }

  template <class F>
  void address(F getName, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (getName(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (storage.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  char buffer_[65536];
  size_t begin_ = 0, end_ = 0;
  bool inHeaders_ = true;
  Clock::time_point headerDeadline_;
  std::int64_t bodyRead_ = 0;
  std::int64_t bodyLimit_ = -1;
  bool limitHit_ = false;
  bool cutOff_ = false;
  bool bodyExpected_ = false;
  bool bodyConsumed_ = false;
  bool closeAfterReply_ = false;
};

thread_local SocketConnection* currentConnection = nullptr;

// Every connection gets a thread of its own, so a request that waits (on a
// dialog, or a long conversion) never holds up another.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    std::thread([task = std::move(task)] { task(); }).detach();
  }
  void shutdown() override {}
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const Router& router) : router_(router) {
    new_task_queue = [] { return new ThreadPerConnection(); };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { serve(req, res, &reader); };
    auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, nullptr);
    };
    Post(".*", withBody);
    Get(".*", withoutBody);
  }

  // Waits a little for connections still being served, so that a server
  // going away doesn't pull the rug from under them.
  void drain() {
    for (int i = 0; i < 500 && active_.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    SocketConnection& connection = *currentConnection;
    Request request{req, reader, connection};
    router_.dispatch(res, request);
    if (connection.mustClose()) res.set_header("Connection", "close");
  }

  bool process_and_close_socket(socket_t sock) override {
    struct Active {
      std::atomic<int>& count;
      explicit Active(std::atomic<int>& c) : count(c) { ++count; }
      ~Active() { --count; }
    } active(active_);
    SocketConnection connection(sock);
    currentConnection = &connection;
    bool ok = true;
    for (size_t served = 0; served < requestsPerConnection && is_running(); ++served) {
      if (!connection.awaitRequest()) break;
      bool closed = false;
      ok = process_request(connection, served + 1 == requestsPerConnection, closed,
                           [&](httplib::Request& req) {
                             connection.headersDone(req);
                             // Every route takes any method: all but HEAD
                             // go through the handler that can read a body.
                             if (req.method != "HEAD") req.method = "POST";
                           });
      if (!ok || closed) break;
      if (connection.mustClose()) {
        connection.lingeringClose();
        break;
      }
    }
    currentConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const Router& router_;
  std::atomic<int> active_{0};
};

}  // namespace

struct Server::Impl {
  explicit Impl(const Router& router) : http(router) {}
  HttpServer http;
  int port = -1;
  std::thread thread;
};

Server::Server(const Router& router) : impl_(std::make_unique<Impl>(router)) {
  impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
  if (impl_->port < 0) throw Error("listen tcp 127.0.0.1:0: " + std::string(std::strerror(errno)));
}

Server::~Server() {
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->http.drain();
}

std::string Server::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void Server::startInBackground() {
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
}

}  // namespace folvane
