#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "app/router.h"
#include "app/workers.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/platform/files.h"
#include "core/platform/unique_fd.h"

namespace folvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t workerStack = 4 << 20;
constexpr size_t headerLimit = 64 * 1024;
constexpr size_t wakeMark = 256 * 1024;
constexpr size_t connectionLimit = 60000;
// After a reply that leaves part of the body unread, how long the rest is
// read and dropped before closing, so that closing doesn't reset the
// connection before the client has read the reply.
constexpr auto lingerTime = std::chrono::seconds(2);

const char* const securityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
     "font-src 'self'; connect-src 'self'; worker-src 'self' blob:; frame-ancestors 'none'; "
     "base-uri 'none'; form-action 'none'"},
};

Fields queryFields(std::string_view query) {
  Fields fields;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    fields.emplace_back(
        percentDecoded(pair.substr(0, eq), PlusSign::blank),
        eq == std::string_view::npos ? "" : percentDecoded(pair.substr(eq + 1), PlusSign::blank));
  }
  return fields;
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The status line and headers of a reply whose body is `length` bytes.
std::string replyHead(const Reply& reply, size_t length, bool close) {
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers()) head += name + ": " + value + "\r\n";
  for (const auto& header : securityHeaders)
    head += std::string(header[0]) + ": " + header[1] + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) head += "Connection: close\r\n";
  return head + "\r\n";
}

bool peerHasLeft(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits until `fd` is ready for `events`; false when `limit` passes first.
bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Everything a connection shares with the others.
struct ServerCore {
  ServerCore(const Router& r, ServerLimits l)
      : router(r), limits(l), workers(l.workers, workerStack) {}

  const Router& router;
  const ServerLimits limits;
  int port = -1;
  std::atomic<int> active{0};
  std::atomic<size_t> connections{0};
  WorkerPool workers;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  std::thread loop;

  void accept();
};

// One client connection. Its headers are read by the event loop (a socket and
// a timer, no thread); each request then runs on a worker, which reads the
// body straight from the socket, writes the reply and hands the connection
// back to the loop for the next request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io) {
    ++server_.connections;
  }
  ~Connection() { --server_.connections; }

  // On the event loop.
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(headerLimit);
    parser_->body_limit(boost::none);
    unsigned generation = ++generation_;
    timer_.expires_after(server_.limits.headerTime);
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      // A timer that fired as the headers completed belongs to a request
      // that a worker has now.
      if (!ec && generation == self->generation_) self->socket_.close();
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t) { self->onHeader(ec); });
  }

  // RequestBody, read by the worker.
  size_t readBody(char* out, size_t size);
  void limitBody(std::int64_t bytes) { limit_ = bytes; }

 private:
  void onHeader(const boost::system::error_code& ec);
  void serve();
  bool bodyComplete() const { return chunked_ ? parser_->is_done() : remaining_ == 0; }
  size_t receive(char* out, size_t size, bool knownLength);
  void setWakeMark(int bytes);
  void send(const std::string& head, std::string_view body);
  // On the event loop: answers and closes without reading the request.
  void refuse(int status, const char* text);
  void drainThenClose();
  // On a worker.
  void lingeringClose();

  ServerCore& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_{headerLimit + 4096};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request request_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // body bytes still to read, without chunking
  std::int64_t delivered_ = 0;
  std::int64_t limit_ = -1;
  bool continueDue_ = false;
  bool bodyFailed_ = false;  // the client went silent or away mid-body
  int lowMark_ = 1;          // the socket's SO_RCVLOWAT
  unsigned generation_ = 0;  // of the header timer, on the event loop
};

class ConnectionBody final : public RequestBody {
 public:
  explicit ConnectionBody(Connection& connection) : connection_(connection) {}
  size_t read(char* out, size_t size) override { return connection_.readBody(out, size); }
  void limit(std::int64_t bytes) override { connection_.limitBody(bytes); }

 private:
  Connection& connection_;
};

// A blocking reader over the connection's socket for Beast's chunked parser.
class SocketReader {
 public:
  using executor_type = asio::any_io_executor;
  explicit SocketReader(std::function<size_t(char*, size_t)> receive)
      : receive_(std::move(receive)) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer piece = *it;
      if (piece.size() == 0) continue;
      size_t n = receive_(static_cast<char*>(piece.data()), piece.size());
      if (n == 0) ec = http::error::end_of_stream;
      return n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::function<size_t(char*, size_t)> receive_;
};

void Connection::onHeader(const boost::system::error_code& ec) {
  ++generation_;
  timer_.cancel();
  if (ec) {
    // A request that can't be read is answered; a client that left (or
    // overran its time) is simply closed on.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      refuse(400, "bad request\n");
    return;
  }
  const auto& message = parser_->get();
  request_ = Request();
  request_.method = std::string(message.method_string());
  std::string_view target(message.target().data(), message.target().size());
  size_t question = target.find('?');
  request_.path = percentDecoded(target.substr(0, question));
  if (question != std::string_view::npos) request_.query = queryFields(target.substr(question + 1));
  for (const auto& field : message)
    request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request_.localPort = server_.port;

  // The parser reads the first length and the coding; a request that says
  // more, or something else, is one that two readers could frame apart.
  if (request_.headerCount("Content-Length") > 1 ||
      (request_.hasHeader("Transfer-Encoding") && !parser_->chunked())) {
    refuse(400, "bad request\n");
    return;
  }
  chunked_ = parser_->chunked();
  remaining_ = chunked_ ? 0 : parser_->content_length().value_or(0);
  delivered_ = 0;
  bodyFailed_ = false;
  limit_ = -1;
  continueDue_ = !bodyComplete() && sameName(request_.header("Expect"), "100-continue");
  int fd = socket_.native_handle();
  request_.clientGone = [fd] { return peerHasLeft(fd); };

  ++server_.active;
  if (!server_.workers.submit([self = shared_from_this()] { self->serve(); })) {
    --server_.active;
    refuse(503, "the converter is too busy, try again\n");
  }
}

size_t Connection::receive(char* out, size_t size, bool knownLength) {
  int fd = socket_.native_handle();
  for (;;) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    // Wake up for a good piece of the body, not for every packet: fewer,
    // larger reads cost much less. (The mark never passes what is wanted,
    // so the end of a body still wakes the reader.)
    setWakeMark(knownLength ? static_cast<int>(std::min<size_t>(size, wakeMark)) : 1);
    // A body that makes no progress for this long ends the request.
    if (!waitFor(fd, POLLIN, server_.limits.stallTime)) return 0;
  }
}

void Connection::setWakeMark(int bytes) {
  if (bytes != lowMark_ &&
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
    lowMark_ = bytes;
}

size_t Connection::readBody(char* out, size_t size) {
  if (continueDue_) {
    continueDue_ = false;
    send("HTTP/1.1 100 Continue\r\n\r\n", {});
  }
  if (limit_ >= 0) {
    // One byte past the limit tells a body that is too large from one that
    // ends right at it.
    std::int64_t allowed = limit_ + 1 - delivered_;
    size = std::min<size_t>(size, static_cast<size_t>(std::max<std::int64_t>(allowed, 0)));
  }
  if (size == 0 || bodyComplete()) return 0;
  size_t n = 0;
  if (!chunked_) {
    size = static_cast<size_t>(std::min<std::uint64_t>(size, remaining_));
    if (buffer_.size() > 0) {
      n = std::min(size, buffer_.size());
      std::memcpy(out, buffer_.data().data(), n);
      buffer_.consume(n);
    } else {
      n = receive(out, size, true);
      if (n == 0) {
        bodyFailed_ = true;
        throw Error("unexpected EOF");
      }
    }
    remaining_ -= n;
  } else {
    SocketReader reader([this](char* to, size_t count) { return receive(to, count, false); });
    auto& body = parser_->get().body();
    body.data = out;
    body.size = size;
    boost::system::error_code ec;
    while (body.size == size && !parser_->is_done()) {
      http::read_some(reader, buffer_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        bodyFailed_ = true;
        throw Error("unexpected EOF");
      }
    }
    n = size - body.size;
  }
  delivered_ += static_cast<std::int64_t>(n);
  if (limit_ >= 0 && delivered_ > limit_) throw BodyLimitError(limit_);
  return n;
}

void Connection::send(const std::string& head, std::string_view body) {
  int fd = socket_.native_handle();
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  iovec* next = parts;
  int count = body.empty() ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error("write failed");
      // A reply that makes no progress for this long ends the connection.
      if (!waitFor(fd, POLLOUT, server_.limits.stallTime)) throw Error("write timed out");
      continue;
    }
    auto sent = static_cast<size_t>(n);
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
}

void Connection::refuse(int status, const char* text) {
  Reply reply;
  reply.status = status;
  reply.setBody(text, "text/plain; charset=utf-8");
  std::string head = replyHead(reply, reply.body().size(), true);
  // The socket's buffer is empty at this point, so this short reply goes
  // out without waiting.
  ::send(socket_.native_handle(), (head + std::string(reply.body())).data(),
         head.size() + reply.body().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(socket_.native_handle(), SHUT_WR);
  timer_.expires_after(lingerTime);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
  drainThenClose();
}

void Connection::drainThenClose() {
  // What the client still sends is dropped until it stops or the timer
  // closes the socket; the bytes go nowhere, so they share one sink.
  static char sink[65536];
  socket_.async_read_some(asio::buffer(sink),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (!ec) {
                              self->drainThenClose();
                              return;
                            }
                            self->timer_.cancel();
                            boost::system::error_code ignored;
                            self->socket_.close(ignored);
                          });
}

void Connection::lingeringClose() {
  int fd = socket_.native_handle();
  ::shutdown(fd, SHUT_WR);
  auto end = Clock::now() + lingerTime;
  char sink[65536];
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!waitFor(fd, POLLIN, left)) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Connection::serve() {
  struct Done {
    std::atomic<int>& active;
    ~Done() { --active; }
  } done{server_.active};
  ConnectionBody body(*this);
  request_.body = &body;
  Reply reply;
  try {
    server_.router.dispatch(reply, request_);
  } catch (...) {
    reply = Reply();
    reply.status = 500;
    reply.setBody("internal error\n", "text/plain; charset=utf-8");
  }
  request_.body = nullptr;
  // The event loop and the lingering close want to hear of every byte.
  setWakeMark(1);

  bool keepAlive = parser_->get().keep_alive() && !reply.closeConnection && bodyComplete() &&
                   server_.connections.load() < connectionLimit;
  std::string_view content = reply.body();
  std::string head = replyHead(reply, content.size(), !keepAlive);
  if (request_.method == "HEAD") content = {};
  try {
    send(head, content);
  } catch (const Error&) {
    keepAlive = false;
  }
  if (reply.releaseMemory) platform::releaseFreeMemory();
  if (!keepAlive) {
    // Whatever the client still sends of an unread body is dropped for a
    // moment, so that it can take the reply.
    if (!bodyComplete() && !bodyFailed_ && !peerHasLeft(socket_.native_handle())) {
      lingeringClose();
    } else {
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    return;
  }
  asio::post(server_.io, [self = shared_from_this()] { self->readHeader(); });
}

void ServerCore::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    for (;;) {
      // Accepted sockets are made close-on-exec at once, so no program
      // started meanwhile can inherit them.
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: try again shortly rather than spin.
          acceptPause.expires_after(std::chrono::milliseconds(100));
          acceptPause.async_wait([this](const boost::system::error_code&) { accept(); });
          return;
        }
        break;
      }
      if (connections.load() >= connectionLimit) {
        ::close(fd);
        continue;
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      boost::system::error_code assigned;
      tcp::socket socket(io);
      socket.assign(tcp::v4(), fd, assigned);
      if (assigned) {
        ::close(fd);
        continue;
      }
      try {
        std::make_shared<Connection>(*this, std::move(socket))->readHeader();
      } catch (const std::exception&) {
        // Out of memory for this one: it is closed, the others go on.
      }
    }
    accept();
  });
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(const Router& router, ServerLimits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) throw systemError("listen tcp 127.0.0.1:0", "", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), INT_MAX) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw systemError("listen tcp 127.0.0.1:0", "", errno);
  impl_->port = ntohs(address.sin_port);
  boost::system::error_code ec;
  impl_->acceptor.assign(tcp::v4(), listener.get(), ec);
  if (ec) throw Error("listen tcp 127.0.0.1:0: " + ec.message());
  listener.release();
}

Server::~Server() {
  // Requests still running use the router and this server: let them end.
  for (int i = 0; i < 3000 && impl_->active.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->io.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

std::string Server::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void Server::startInBackground() {
  impl_->accept();
  try {
    impl_->loop = std::thread([impl = impl_.get()] {
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (...) {
          // A handler's failure must not stop the loop for everyone else.
        }
      }
    });
  } catch (const std::system_error& failure) {
    throw Error(std::string("couldn't start the HTTP server: ") + failure.what());
  }
}

}  // namespace folvane
