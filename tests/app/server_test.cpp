#include "app/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>

#include "app/router.h"
#include "core/error.h"
#include "core/reply.h"
#include "core/settings.h"

namespace folvane {
namespace {

TEST(Auth, TurnsEscapingFailuresIntoErrorRepliesAndKeepsServing) {
  initSettings({std::string(32, 'a'), "/tmp"});
  Router router;
  router.add("/api/boom", auth([](Reply&, const Request&) {
               throw std::runtime_error("index out of range <3>");
             }));
  router.add("/api/user", auth([](Reply&, const Request&) {
               throw Error("a sentence for the user");
             }));
  router.add("/api/ok", auth([](Reply& reply, const Request&) { jsonOut(reply, {{"ok", true}}); }));
  Server server(router);
  server.startInBackground();

  httplib::Client client("http://" + server.address());
  httplib::Headers token{{"X-Token", std::string(32, 'a')}};
  for (int round = 0; round < 2; ++round) {
    auto boom = client.Post("/api/boom", token, "", "text/plain");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 400);
    EXPECT_EQ(boom->body, "{\"error\":\"unexpected error: index out of range \\u003c3\\u003e\"}\n");
    auto user = client.Get("/api/user", token);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->body, "{\"error\":\"a sentence for the user\"}\n");
    auto ok = client.Get("/api/ok", token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  }
  auto denied = client.Get("/api/boom");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
}

}  // namespace
}  // namespace folvane
