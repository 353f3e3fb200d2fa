/*
 * Runs the real Server on loopback behind a Router of auth-wrapped handlers. It checks that errors
 * thrown by handlers become JSON error replies and the server keeps serving, that a request
 * without the token is refused with 403, and that uploads stalling past stallTime are cut off so
 * the workers come free. It also checks that connections whose headers trickle in past headerTime
 * are closed. Raw sockets are used wherever a partial request has to be sent.
 */
#include "app/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/router.h"
#include "core/error.h"
#include "core/reply.h"
#include "core/settings.h"

namespace folvane {
namespace {

using namespace std::chrono_literals;

// A 32-character token, given to initSettings in every test and sent as X-Token.
const std::string token(32, 'a');

TEST(Auth, TurnsEscapingFailuresIntoErrorRepliesAndKeepsServing) {
  initSettings({token, "/tmp"});
  Router router;
  router.add("/api/boom", auth([](Reply&, const Request&) {
               throw std::runtime_error("index out of range <3>");
             }));
  router.add("/api/user",
             auth([](Reply&, const Request&) { throw Error("a sentence for the user"); }));
  router.add("/api/ok", auth([](Reply& reply, const Request&) { jsonOut(reply, {{"ok", true}}); }));
  Server server(router);
  server.startInBackground();

  httplib::Client client("http://" + server.address());
  httplib::Headers headers{{"X-Token", token}};
  // Two rounds show that a failing handler leaves the server able to answer the next requests.
  for (int round = 0; round < 2; ++round) {
    auto boom = client.Post("/api/boom", headers, "", "text/plain");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 400);
    EXPECT_EQ(boom->body, "{\"error\":\"unexpected error: index out of range \\u003c3\\u003e\"}\n");
    auto user = client.Get("/api/user", headers);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->body, "{\"error\":\"a sentence for the user\"}\n");
    auto ok = client.Get("/api/ok", headers);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  }
  // With no X-Token header the auth wrapper answers 403.
  auto denied = client.Get("/api/boom");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
}

int connectTo(const Server& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(server.address().substr(10))));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// True once the server has closed `fd` (or reset it) within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char sink[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout lets the loop recheck the time limit even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    // recv returns 0 on an orderly close and -1 on a reset, and both count as closed. Any bytes
    // received are discarded and the wait goes on.
    if (n <= 0) return true;
  }
  return false;
}

TEST(Server, StalledBodiesDontHoldTheWorkers) {
  initSettings({token, "/tmp"});
  Router router;
  std::atomic<int> cutOff{0};
  router.add("/api/upload", auth([&](Reply& reply, const Request& request) {
               char buffer[4096];
               try {
                 // The body is drained to its end. A read that throws Error means the server cut
                 // the upload off, which is counted and then rethrown.
                 while (request.body->read(buffer, sizeof buffer) > 0) {
                 }
               } catch (const Error&) {
                 ++cutOff;
                 throw;
               }
               jsonOut(reply, {{"ok", true}});
             }));
  router.add("/api/ok", auth([](Reply& reply, const Request&) { jsonOut(reply, {{"ok", true}}); }));
  ServerLimits limits;
  limits.stallTime = 1s;
  limits.workers = 2;
  Server server(router, limits);
  server.startInBackground();

  // More stalled uploads than there are workers.
  std::vector<int> stalled;
  // Four connections against two workers. Each one promises 1,000,000 bytes but sends only 16.
  for (int i = 0; i < 4; ++i) {
    int fd = connectTo(server);
    std::string head = "POST /api/upload HTTP/1.1\r\nHost: " + server.address() +
                       "\r\nX-Token: " + token +
                       "\r\nContent-Length: 1000000\r\n\r\npart of the body";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    stalled.push_back(fd);
  }
  for (int fd : stalled)
    EXPECT_TRUE(closedWithin(fd, 10s)) << "a stalled upload kept its connection";
  httplib::Client client("http://" + server.address());
  // The 5 s read timeout makes a server with no free worker fail the test instead of hanging it.
  client.set_read_timeout(5, 0);
  auto ok = client.Get("/api/ok", httplib::Headers{{"X-Token", token}});
  ASSERT_TRUE(ok) << "no worker came free";
  EXPECT_EQ(ok->status, 200);
  // Every stalled upload must have ended through the handler's read throwing, not through some
  // other path.
  EXPECT_EQ(cutOff.load(), 4);
  for (int fd : stalled) ::close(fd);
}

TEST(Server, HeadersMustArriveInTime) {
  initSettings({token, "/tmp"});
  Router router;
  ServerLimits limits;
  limits.headerTime = 1s;
  Server server(router, limits);
  server.startInBackground();

  // `idle` never sends a byte, so it tests the header time limit with nothing at all received.
  int idle = connectTo(server);
  int slow = connectTo(server);
  // A byte every 300 ms keeps the connection busy but never finishes.
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The request line and Host header are 25 bytes, so at one byte per 300 ms they would take about
  // 7.5 s. Only the 1 s header limit can end the connection before that.
  for (const char* byte = "GET / HTTP/1.1\r\nHost: x\r\n"; *byte && !closed; ++byte) {
    if (::send(slow, byte, 1, MSG_NOSIGNAL) != 1) break;
    closed = closedWithin(slow, 300ms);
  }
  EXPECT_TRUE(closed || closedWithin(slow, 3s));
  // The 4 s bound shows the server closed the connection, rather than the loop running through
  // every byte.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(closedWithin(idle, 3s));
  ::close(idle);
  ::close(slow);
}

}  // namespace
}  // namespace folvane
