#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/router.h"
#include "app/workers.h"
#include "core/error.h"
#include "core/platform/unique_fd.h"

namespace folvane {

namespace {

using Clock = std::chrono::steady_clock;

// After the handler has answered, how long the rest of an unread body is
// read and dropped so that the client, still sending, can take the reply
// before the connection closes.
constexpr auto drainTime = std::chrono::seconds(2);
// How often a handler waiting for body bytes looks whether the client left.
constexpr auto leftCheck = std::chrono::milliseconds(500);
// Body bytes held between the event loop and the handler.
constexpr size_t bodyBuffer = 4 << 20;
constexpr size_t workerStack = 4 << 20;
// Room for a request's headers and the socket buffer of each connection.
constexpr size_t connectionMemory = 64 * 1024;

const char* const securityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
     "font-src 'self'; connect-src 'self'; worker-src 'self' blob:; frame-ancestors 'none'; "
     "base-uri 'none'; form-action 'none'"},
};

// One request, shared by the event loop and the worker running its handler.
struct Exchange {
  MHD_Connection* connection = nullptr;
  Request request;
  platform::UniqueFd watch;  // the socket, to see a client leave while the request waits

  std::mutex mutex;
  std::condition_variable arrived;
  // The body on its way from the loop to the handler: a ring buffer.
  std::vector<char> ring;
  size_t ringStart = 0, ringSize = 0;
  std::int64_t delivered = 0;
  std::int64_t limit = -1;
  bool bodyEnded = false;
  bool closed = false;   // the server is done with the connection
  bool aborted = false;  // ... and it ended before the request did
  bool waitingForRoom = false;
  bool waitingForReply = false;

  Reply reply;
  bool replyReady = false;
  Clock::time_point replyReadyAt;
};

bool peerHasLeft(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool nothingUnread(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

class ExchangeBody final : public RequestBody {
 public:
  explicit ExchangeBody(Exchange& exchange) : ex_(exchange) {}

  size_t read(char* out, size_t size) override {
    bool resume = false;
    size_t n = 0;
    {
      std::unique_lock<std::mutex> lock(ex_.mutex);
      if (ex_.limit >= 0) {
        std::int64_t allowed = ex_.limit + 1 - ex_.delivered;
        size = std::min<size_t>(size, static_cast<size_t>(std::max<std::int64_t>(allowed, 0)));
      }
      int strikes = 0;
      while (!(ex_.ringSize > 0 || ex_.bodyEnded || ex_.closed)) {
        if (ex_.arrived.wait_for(lock, leftCheck) == std::cv_status::no_timeout) continue;
        // The event loop can miss a close that arrives right behind the
        // last data; a client seen gone twice, with nothing left unread,
        // has left. Shutting the socket wakes the loop to close it.
        strikes = peerHasLeft(ex_.watch.get()) && nothingUnread(ex_.watch.get()) ? strikes + 1 : 0;
        if (strikes < 2) continue;
        ::shutdown(ex_.watch.get(), SHUT_RDWR);
        throw Error("unexpected EOF");
      }
      if (ex_.ringSize == 0) {
        if (ex_.bodyEnded) return 0;
        throw Error("unexpected EOF");
      }
      n = std::min(size, ex_.ringSize);
      size_t first = std::min(n, ex_.ring.size() - ex_.ringStart);
      std::memcpy(out, ex_.ring.data() + ex_.ringStart, first);
      std::memcpy(out + first, ex_.ring.data(), n - first);
      ex_.ringStart = (ex_.ringStart + n) % ex_.ring.size();
      ex_.ringSize -= n;
      ex_.delivered += static_cast<std::int64_t>(n);
      if (ex_.waitingForRoom && !ex_.closed) {
        ex_.waitingForRoom = false;
        resume = true;
      }
    }
    // A suspended connection is never closed by the loop, so it is still
    // there to resume.
    if (resume) MHD_resume_connection(ex_.connection);
    if (ex_.limit >= 0 && ex_.delivered > ex_.limit) throw BodyLimitError(ex_.limit);
    return n;
  }

  void limit(std::int64_t bytes) override {
    std::lock_guard<std::mutex> lock(ex_.mutex);
    ex_.limit = bytes;
  }

 private:
  Exchange& ex_;
};

// The connections still in their header phase, so that one that takes
// longer than 30 seconds over its headers (or over starting its next request)
// can be cut off. The event loop's own timeout only counts silence.
class HeaderClock {
 public:
  explicit HeaderClock(Clock::duration limit) : limit_(limit) {}

  void opened(MHD_Connection* connection, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[connection] = {fd, Clock::now(), true};
  }
  void closed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.erase(connection);
  }
  void requestStarted(MHD_Connection* connection) { set(connection, false); }
  void requestEnded(MHD_Connection* connection) { set(connection, true); }

  // Shuts the sockets that overran their time; the loop then closes them.
  // The loop removes a connection here before it closes its socket.
  void sweep() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    for (auto& [connection, state] : states_) {
      if (!state.inHeaders || now - state.since < limit_) continue;
      ::shutdown(state.fd, SHUT_RDWR);
      state.inHeaders = false;
    }
  }

 private:
  void set(MHD_Connection* connection, bool inHeaders) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = states_.find(connection);
    if (found == states_.end()) return;
    found->second.inHeaders = inHeaders;
    found->second.since = Clock::now();
  }

  struct State {
    int fd;
    Clock::time_point since;
    bool inHeaders;
  };
  const Clock::duration limit_;
  std::mutex mutex_;
  std::unordered_map<MHD_Connection*, State> states_;
};

int socketOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? -1 : info->connect_fd;
}

}  // namespace

struct Server::Impl {
  Impl(const Router& r, ServerLimits l)
      : router(r), limits(l), workers(l.workers, workerStack), headerClock(l.headerTime) {}

  const Router& router;
  const ServerLimits limits;
  platform::UniqueFd listener;
  int port = -1;
  MHD_Daemon* daemon = nullptr;
  WorkerPool workers;
  HeaderClock headerClock;
  std::atomic<int> active{0};

  std::mutex sweepMutex;
  std::condition_variable sweepWake;
  bool stopping = false;
  std::thread sweeper;

  MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                       const char* upload, size_t* uploadSize, void** slot);
  MHD_Result startRequest(MHD_Connection* connection, const char* url, const char* method,
                          void** slot);
  void serve(const std::shared_ptr<Exchange>& ex);
  void answered(Exchange& ex);
  void onCompleted(MHD_Connection* connection, void** slot, MHD_RequestTerminationCode code);
};

namespace {

using Shared = std::shared_ptr<Exchange>;

MHD_Result queueReply(MHD_Connection* connection, const Reply& reply, bool close) {
  std::string_view body = reply.body();
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : reply.headers())
    MHD_add_response_header(response, name.c_str(), value.c_str());
  for (const auto& header : securityHeaders)
    MHD_add_response_header(response, header[0], header[1]);
  if (close || reply.closeConnection) MHD_add_response_header(response, "Connection", "close");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result refuse(MHD_Connection* connection, int status, const char* text) {
  Reply reply;
  reply.status = status;
  reply.setBody(text, "text/plain; charset=utf-8");
  return queueReply(connection, reply, true);
}

MHD_Result collect(void* into, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Fields*>(into)->emplace_back(key == nullptr ? "" : key,
                                           value == nullptr ? "" : value);
  return MHD_YES;
}

}  // namespace

MHD_Result Server::Impl::startRequest(MHD_Connection* connection, const char* url,
                                      const char* method, void** slot) {
  headerClock.requestStarted(connection);
  auto ex = std::make_shared<Exchange>();
  ex->connection = connection;
  Request& request = ex->request;
  request.method = method;
  request.path = url;
  request.localPort = port;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect, &request.headers);

  // The engine reads the first length and the transfer coding; a request
  // that says more than that is one that two readers could frame apart.
  size_t lengths = request.headerCount("Content-Length");
  if (lengths > 1 || (lengths == 1 && request.hasHeader("Transfer-Encoding")))
    return refuse(connection, 400, "bad request\n");

  int fd = socketOf(connection);
  if (fd >= 0) ex->watch = platform::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  Exchange* raw = ex.get();
  request.clientGone = [raw] {
    {
      std::lock_guard<std::mutex> lock(raw->mutex);
      if (raw->aborted) return true;
    }
    return peerHasLeft(raw->watch.get());
  };
  ex->ring.resize(bodyBuffer);

  ++active;
  if (!workers.submit([this, ex] { serve(ex); })) {
    --active;
    return refuse(connection, 503, "the converter is too busy, try again\n");
  }
  *slot = new Shared(std::move(ex));
  return MHD_YES;
}

MHD_Result Server::Impl::onRequest(MHD_Connection* connection, const char* url, const char* method,
                                   const char* upload, size_t* uploadSize, void** slot) {
  if (*slot == nullptr) return startRequest(connection, url, method, slot);
  Exchange& ex = **static_cast<Shared*>(*slot);
  std::unique_lock<std::mutex> lock(ex.mutex);
  if (*uploadSize > 0) {
    if (ex.replyReady) {
      // The handler is done with the body: drop the rest for a while, then
      // answer even though the client is still sending.
      *uploadSize = 0;
      if (Clock::now() - ex.replyReadyAt < drainTime) return MHD_YES;
      lock.unlock();
      return queueReply(connection, ex.reply, true);
    }
    size_t room = ex.ring.size() - ex.ringSize;
    size_t n = std::min(room, *uploadSize);
    size_t at = (ex.ringStart + ex.ringSize) % ex.ring.size();
    size_t first = std::min(n, ex.ring.size() - at);
    std::memcpy(ex.ring.data() + at, upload, first);
    std::memcpy(ex.ring.data(), upload + first, n - first);
    ex.ringSize += n;
    *uploadSize -= n;
    if (n > 0) ex.arrived.notify_one();
    if (*uploadSize > 0) {
      // Full: the loop leaves this connection alone until the handler has
      // read some of it.
      ex.waitingForRoom = true;
      MHD_suspend_connection(connection);
    }
    return MHD_YES;
  }
  if (!ex.bodyEnded) {
    ex.bodyEnded = true;
    ex.arrived.notify_one();
  }
  if (ex.replyReady) {
    lock.unlock();
    return queueReply(connection, ex.reply, false);
  }
  ex.waitingForReply = true;
  MHD_suspend_connection(connection);
  return MHD_YES;
}

void Server::Impl::serve(const std::shared_ptr<Exchange>& ex) {
  ExchangeBody body(*ex);
  ex->request.body = &body;
  try {
    router.dispatch(ex->reply, ex->request);
  } catch (...) {
    ex->reply = Reply();
    ex->reply.status = 500;
    ex->reply.setBody("internal error\n", "text/plain; charset=utf-8");
  }
  ex->request.body = nullptr;
  answered(*ex);
  --active;
}

void Server::Impl::answered(Exchange& ex) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(ex.mutex);
    ex.replyReady = true;
    ex.replyReadyAt = Clock::now();
    if ((ex.waitingForRoom || ex.waitingForReply) && !ex.closed) resume = true;
    ex.waitingForRoom = ex.waitingForReply = false;
  }
  if (resume) MHD_resume_connection(ex.connection);
}

void Server::Impl::onCompleted(MHD_Connection* connection, void** slot,
                               MHD_RequestTerminationCode code) {
  if (slot != nullptr && *slot != nullptr) {
    auto* shared = static_cast<Shared*>(*slot);
    {
      Exchange& ex = **shared;
      std::lock_guard<std::mutex> lock(ex.mutex);
      ex.closed = true;
      ex.aborted = code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
      ex.arrived.notify_all();
    }
    delete shared;
    *slot = nullptr;
  }
  headerClock.requestEnded(connection);
}

Server::Server(const Router& router, ServerLimits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw systemError("listen tcp 127.0.0.1:0", "", errno);
  impl_->listener = platform::UniqueFd(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, INT_MAX) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw systemError("listen tcp 127.0.0.1:0", "", errno);
  impl_->port = ntohs(address.sin_port);
}

Server::~Server() {
  // Requests still running use the router and this server: let them end.
  for (int i = 0; i < 3000 && impl_->active.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
  if (impl_->sweeper.joinable()) {
    {
      std::lock_guard<std::mutex> lock(impl_->sweepMutex);
      impl_->stopping = true;
    }
    impl_->sweepWake.notify_all();
    impl_->sweeper.join();
  }
}

std::string Server::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void Server::startInBackground() {
  Impl* impl = impl_.get();
  auto onRequest = [](void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload, size_t* uploadSize, void** slot) {
    return static_cast<Impl*>(cls)->onRequest(connection, url, method, upload, uploadSize, slot);
  };
  auto onCompleted = [](void* cls, MHD_Connection* connection, void** slot,
                        MHD_RequestTerminationCode code) {
    static_cast<Impl*>(cls)->onCompleted(connection, slot, code);
  };
  auto onConnection = [](void* cls, MHD_Connection* connection, void**,
                         MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      self->headerClock.opened(connection, socketOf(connection));
    } else {
      self->headerClock.closed(connection);
    }
  };
  MHD_AccessHandlerCallback handler = onRequest;
  MHD_RequestCompletedCallback completed = onCompleted;
  MHD_NotifyConnectionCallback notify = onConnection;
  impl->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
      nullptr, handler, impl, MHD_OPTION_LISTEN_SOCKET, impl->listener.get(),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl->limits.stallTime.count()),
      MHD_OPTION_CONNECTION_LIMIT, 60000u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, completed, impl, MHD_OPTION_NOTIFY_CONNECTION, notify, impl,
      MHD_OPTION_END);
  if (impl->daemon == nullptr) throw Error("couldn't start the HTTP server");
  // The daemon owns the listening socket now and closes it when stopped.
  impl->listener.release();
  impl->sweeper = std::thread([impl] {
    std::unique_lock<std::mutex> lock(impl->sweepMutex);
    while (!impl->stopping) {
      impl->sweepWake.wait_for(lock, std::chrono::seconds(1));
      impl->headerClock.sweep();
    }
  });
}

}  // namespace folvane
