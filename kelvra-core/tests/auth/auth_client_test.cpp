// The token calls on the wire: exact requests, how answers become sessions or failures, and
// the time limit that keeps a stalled service from holding the window.
#include "kelvra/core/auth/sign_in_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "test_http_server.hpp"

namespace kelvra_core::auth {
namespace {

using kelvra_test::http_reply;
using kelvra_test::TestHttpReply;
using kelvra_test::TestHttpRequest;
using kelvra_test::TestHttpServer;

// Runs one sign-in call to its end on its own io_context. A failure comes back inside the
// SignInResult and is read through error(), so only the value is kept and the completion is
// detached.
SignInResult run_sync(boost::asio::awaitable<SignInResult> op) {
  boost::asio::io_context io;
  std::optional<SignInResult> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// A minimal session reply with a token, a token type and a user record. Several tests below use it
// as the 200 answer.
const char* kSession = R"({"access_token":"at-1","token_type":"bearer","user":{"email":"a@x.test"}})";

// The password holds blanks and quotes, so the recorded body shows it is JSON-escaped and not
// trimmed. Both grants must carry only the apikey and JSON content type among the headers checked
// here.
TEST(AuthClient, TokenCallsSendOnlyApikeyAndJsonBody) {
  TestHttpServer server([](const TestHttpRequest&) { return http_reply(200, kSession); });
  auto client = AuthClient::create({server.url(), "anon"});
  auto password = run_sync(client->password_grant("a@x.test", " pw \"x\" "));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->access_token, "at-1");
  EXPECT_EQ(password->user["email"], "a@x.test");
  ASSERT_TRUE(run_sync(client->pkce_grant("code-1", "verifier-1")));

  // Requests are kept in arrival order, so index 0 is the password grant and index 1 the pkce
  // grant.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/auth/v1/token?grant_type=password");
  EXPECT_EQ(requests[0].body, R"({"email":"a@x.test","password":" pw \"x\" "})");
  EXPECT_EQ(requests[1].target, "/auth/v1/token?grant_type=pkce");
  EXPECT_EQ(requests[1].body, R"({"auth_code":"code-1","code_verifier":"verifier-1"})");
  // Every request carries the anon key passed to create as its apikey header, and no bearer or
  // region header.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("apikey"), "anon");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has_header("x-region"));
    EXPECT_FALSE(r.has_header("authorization"));
    EXPECT_FALSE(r.has_header("user-agent"));
  }
}

// Non-2xx answers such as 400 and 500 become Refused. A 2xx answer whose body does not decode into
// a session becomes Failed.
TEST(AuthClient, AnswersBecomeSessionsOrFailures) {
  using Kind = SignInFailure::Kind;
  struct Case {
    TestHttpReply reply;
    std::optional<Kind> failure;  // none: a session
    std::string text;             // part of the failure's text
  };
  const std::vector<Case> cases = {
      {http_reply(200, kSession), std::nullopt, ""},
      {http_reply(201, R"(["at-2",{"id":"u"}])"), std::nullopt, ""},  // a record may come as an array
      {http_reply(400, R"({"error":"invalid_grant"})"), Kind::Refused, ""},
      {http_reply(500, "oops"), Kind::Refused, ""},
      {http_reply(200, R"({"access_token":"a","access_token":"b","user":{}})"), Kind::Failed, "duplicate field"},
      {http_reply(200, R"({"user":{}})"), Kind::Failed, "missing field `access_token`"},
      {http_reply(200, "not json"), Kind::Failed, ""},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, capturing the case by reference. It lives only for this turn
    // of the loop.
    TestHttpServer server([&](const TestHttpRequest&) { return c.reply; });
    auto result = run_sync(AuthClient::create({server.url(), "anon"})->password_grant("e", "p"));
    // Session cases check success alone. Their expected text is empty and is not looked at.
    if (!c.failure) {
      EXPECT_TRUE(result) << c.reply.bytes;
      continue;
    }
    ASSERT_FALSE(result) << c.reply.bytes;
    EXPECT_EQ(result.error().kind, *c.failure) << c.reply.bytes;
    // An empty expected text is found at position 0 of any string, so for those cases only the
    // kind is checked.
    EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
  }
}

TEST(AuthClient, BrokenSessionTextIsNotQuotedInTheFailure) {
  // The failure text is logged and shown: a reply broken inside its token must not carry it.
  TestHttpServer server([](const TestHttpRequest&) { return http_reply(200, "{\"access_token\":\"at-SECRET\n\"}"); });
  // The pkce grant is used here, so the rule is also checked on the second grant's decoding path.
  auto result = run_sync(AuthClient::create({server.url(), "anon"})->pkce_grant("c", "v"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignInFailure::Kind::Failed);
  // The token text must be nowhere in the failure, not even in part.
  EXPECT_EQ(result.error().text.find("SECRET"), std::string::npos) << result.error().text;
}

TEST(AuthClient, StalledServiceEndsAtTheTimeLimit) {
  // Headers announce a body that never comes.
  TestHttpReply stall;
  // The headers promise 100 bytes of body but only one is sent, so the call can only end through
  // its time limit.
  stall.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{";
  TestHttpServer server([&](const TestHttpRequest&) { return stall; });
  // A 300 ms limit keeps the test short. The answer's status was 200, yet the expected kind is
  // Failed, not Refused.
  auto client = AuthClient::create({server.url(), "anon"}, SignInLimits{std::chrono::milliseconds(300)});
  auto result = run_sync(client->pkce_grant("c", "v"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignInFailure::Kind::Failed);
  EXPECT_FALSE(result.error().text.empty());
}

TEST(AuthClient, NoServiceIsAFailureWithTheTransportText) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails and
  // its transport text becomes the failure text.
  auto client = AuthClient::create({"http://127.0.0.1:1", "anon"});
  auto result = run_sync(client->password_grant("e", "p"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SignInFailure::Kind::Failed);
  EXPECT_FALSE(result.error().text.empty());
}

}  // namespace
}  // namespace kelvra_core::auth
