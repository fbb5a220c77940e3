/*
 * Runs the connect and health calls against an HTTP server started inside the test, and against
 * loopback port 1 for the case that nobody answers. The expected texts cover the fallback
 * controller name, the rejection reasons and the masking of the pairing code.
 */
#include "service/controller_connect.h"

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace garvik::service {
namespace {

namespace http = platform::http;

// One connect against a controller that answers with this status and body; the answer, or the error text.
std::string connect_answer(std::uint16_t status, std::string body, std::string* sent = nullptr) {
  // The handler refers to the parameters by reference. That holds because the server is a local of
  // this function and is destroyed before them.
  auto server = http::Server::start({}, [&](const http::ServerRequest& request) {
    if (sent != nullptr) *sent = request.method + " " + request.target + " " + request.body;
    http::ServerResponse response;
    response.status = status;
    response.body = body;
    return response;
  });
  // The extra slash must be removed by the normalising, or the target recorded in sent would not
  // match.
  auto connected = connect_controller((*server)->url() + "/", "CODE-1");
  if (!connected) return connected.error().message();
  return connected->name + "|" + connected->protocol_version;
}

TEST(ConnectController, AnswersAndRejections) {
  std::string sent;
  EXPECT_EQ(connect_answer(200, R"({"ok":true,"controller":{"name":"Lab","protocolVersion":"p3.2"}})", &sent),
            "Lab|p3.2");
  EXPECT_EQ(sent, R"(POST /v1/distributed/connect {"pairingCode":"CODE-1"})");
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* answer;
  } table[] = {
      {200, R"({"controller":{"name":7}})", "Garvik Controller|"},
      {200, R"({"controller":{"name":""}})", "|"},
      {401, R"({"error":"invalid_pairing_code"})", "Controller rejected this connection: invalid_pairing_code"},
      {403, "{}", "Controller rejected this connection: connection_rejected"},
      {403, R"({"error":"CODE-1 is wrong"})", "Controller rejected this connection: ******** is wrong"},
  };
  // A name that is not a string falls back to "Garvik Controller", while an empty string is kept
  // as it is. A code echoed by the controller comes back as asterisks.
  for (const auto& c : table) EXPECT_EQ(connect_answer(c.status, c.body), c.answer) << c.status << " " << c.body;
  // A body that is not JSON gives the same text for a refusal as for a success.
  EXPECT_TRUE(connect_answer(401, "denied").starts_with("Controller response could not be read: "));
  EXPECT_TRUE(connect_answer(200, "").starts_with("Controller response could not be read: "));

  auto down = connect_controller("http://127.0.0.1:1", "CODE-1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Controller is unavailable: "));
}

TEST(ProbeServiceHealth, OnlyA2xxIsHealthy) {
  for (const auto& [status, healthy] : {std::pair{204, true}, {503, false}, {301, false}}) {
    auto server = http::Server::start({}, [status = status](const http::ServerRequest&) {
      http::ServerResponse response;
      response.status = static_cast<std::uint16_t>(status);
      return response;
    });
    // Two trailing slashes go in here, one in the connect test.
    EXPECT_EQ(probe_service_health((*server)->url() + "//"), healthy) << status;
  }
  EXPECT_FALSE(probe_service_health("http://127.0.0.1:1"));
}

}  // namespace
}  // namespace garvik::service
