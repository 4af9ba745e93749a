// The pairing and sign-in flows in virtual time against in-process fakes: the session slot of
// code pairing, the QR collect loop's cadence and ends, the sign-ins' answers, the browser
// sign-in's loopback round trip and deadline; no secret in any log line or answer, and no
// user text in a log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/auth/pkce.hpp"
#include "virtual_runtime.hpp"
#include "log_capture.hpp"
#include "pairing_fakes.hpp"

namespace kelvra_test {
namespace {

using namespace std::chrono_literals;
using state::FlowResult;
using state::tr;
using state::tr_args;

// Turns a result into text for comparison: the empty string on success, the error text otherwise.
std::string answer_of(const FlowResult& r) { return r ? "" : r.error(); }

// A browser's request to the loopback listener, from a thread of its own.
std::string browse(std::uint16_t port, std::string request) {
  // A blocking client socket. If the connection fails, the answer is empty. The 5-second receive
  // timeout bounds the read loop if the listener never closes. MSG_NOSIGNAL avoids SIGPIPE if the
  // listener is already gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::uint16_t port_of(const std::string& authorize_url) {
  const std::string marker = "127.0.0.1%3A";
  const auto at = authorize_url.find(marker) + marker.size();
  return static_cast<std::uint16_t>(std::stoi(authorize_url.substr(at)));
}

// Matches only parameters that come after an '&', not the first one. When no '&' follows, find
// gives npos and substr takes the rest of the URL.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

class PairingFlows : public ::testing::Test {
 protected:
  PairingFlows() {
    // The fake's clock is the virtual runtime's clock, so collect_times are in virtual time. The
    // shared state runs on the same runtime.
    script->clock = rt.clock();
    shared = make_pairing_shared(dir, rt.executor(), rt.clock(), pool);
  }

  // Checks every captured log line and every recorded answer against each secret substring,
  // including those a test added.
  void TearDown() override {
    // No secret in any log line or answer of the flows.
    for (const auto& event : logs.events()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
      }
    }
    for (const auto& text : answers) {
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // Log lines are for developers: a service error is logged in its English form, not in the
    // display text the user's sentences are made from.
    for (const auto& event : logs.events()) {
      for (const auto* display : {"bağlantı hatası", "hesaptan kaldırıldı"}) {
        EXPECT_EQ(event.message.find(display), std::string::npos) << event.message;
      }
    }
  }

  // Wraps the flow in a coroutine that stores its result and runs the virtual runtime for up to
  // one virtual hour. It records the answer for TearDown's secret check.
  FlowResult run(boost::asio::awaitable<FlowResult> flow) {
    std::optional<FlowResult> out;
    auto body = [&out](boost::asio::awaitable<FlowResult> f) -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(f));
    };
    rt.run(body(std::move(flow)), 1h);
    answers.push_back(answer_of(*out));
    return std::move(*out);
  }

  // The readers below take the same mutexes the flows use, so they can be called between runs of
  // the runtime.
  std::vector<std::string> account_ids() {
    std::lock_guard lock(shared->view_mutex);
    std::vector<std::string> ids;
    for (const auto& a : shared->view.accounts) ids.push_back(a.computer_id);
    return ids;
  }
  std::optional<state::ReversePairing> reverse() {
    std::lock_guard lock(shared->view_mutex);
    return shared->view.reverse;
  }
  std::optional<std::string> notice() {
    std::lock_guard lock(shared->view_mutex);
    return shared->view.notice;
  }
  std::optional<api::PairingSession> slot() {
    std::lock_guard lock(shared->code_session_mutex);
    return shared->code_session;
  }

  TempDir dir;
  std::shared_ptr<util::BlockingPool> pool = std::make_shared<util::BlockingPool>(2);
  util::VirtualRuntime rt;
  util::log::Capture logs;
  std::shared_ptr<OpenerAppHandle> app = std::make_shared<OpenerAppHandle>();
  std::shared_ptr<PairingScript> script = std::make_shared<PairingScript>();
  std::shared_ptr<SignInScript> sign_in = std::make_shared<SignInScript>();
  state::PairingServices services = fake_services(script, sign_in);
  std::shared_ptr<state::Shared> shared;
  // Prefixes of the values the fakes produce: session secrets, poll secrets, device tokens and the
  // default access token. Tests append their own.
  std::vector<std::string> secrets = {"secret-s", "poll-secret-", "device-token-", "at-1"};
  std::vector<std::string> answers;
};

// ---- pairing with a code ------------------------------------------------------------------

TEST_F(PairingFlows, CodeWithoutSixAsciiDigitsIsRefusedBeforeAnyRequest) {
  // Each code is something other than six ASCII digits: five digits, seven digits, empty, letters,
  // or a string of non-ASCII bytes.
  for (std::string code : {"12345", "1234567", "", "abcdef", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"}) {
    EXPECT_EQ(answer_of(run(state::pair_with_code(shared, app, services, code, std::nullopt))),
              tr("Telefondaki 6 haneli kodu girin."))
        << code;
  }
  // The refusal comes before any service call, and no session is kept.
  EXPECT_TRUE(script->take_calls().empty());
  EXPECT_FALSE(slot());
  // In a UI language other than Turkish, the translated sentence differs from its key, which shows
  // the answer is translated.
  if (state::ui_language() != "tr") {  // answered in the user's language
    EXPECT_NE(tr("Telefondaki 6 haneli kodu girin."), "Telefondaki 6 haneli kodu girin.");
  }
}

TEST_F(PairingFlows, WrongCodeKeepsTheSessionForTheNextTryAndSuccessEmptiesIt) {
  secrets.push_back("123456");
  script->codes.push_back(util::Err(http_error(400, "invalid_code", {{"error", "invalid_code"}, {"attempts_left", 2}})));
  // The digits "123456" are extracted from " 12-34 56 ", and the name is trimmed to "My Mac".
  // attempts_left 2 fills {left}, and session s1 stays in the slot.
  EXPECT_EQ(answer_of(run(state::pair_with_code(shared, app, services, " 12-34 56 ", std::string("  My Mac\t")))),
            tr_args("Kod yanlış. {left} deneme hakkınız kaldı.", {{"left", 2}}));
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"session", "code s1 123456 My Mac"}));
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->session_id, "s1");

  // The kept session s1 is reused without a new session call, and a name of only whitespace is
  // sent as null. Success empties the slot, stores c1 and writes accounts.json.
  EXPECT_TRUE(run(state::pair_with_code(shared, app, services, "123456", std::string("   "))));
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"code s1 123456 null"}));
  EXPECT_FALSE(slot());
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "accounts.json"));

  // The next pairing starts with a new session; a long name is cut to 40 characters.
  EXPECT_TRUE(run(state::pair_with_code(shared, app, services, "654321", std::string(50, 'n'))));
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"session", "code s2 654321 " + std::string(40, 'n')}));
}

TEST_F(PairingFlows, AttemptsLeftThatIsNoWholeNumberEndsTheSession) {
  // None of these bodies gives attempts_left as a positive whole number: zero, missing, negative,
  // the float 2.0, a string, an array. Each one ends the session.
  const std::vector<nlohmann::json> bodies = {
      {{"attempts_left", 0}}, nlohmann::json::object(), {{"attempts_left", -1}}, {{"attempts_left", 2.0}},
      {{"attempts_left", "2"}}, nlohmann::json::array()};
  for (const auto& body : bodies) {
    script->codes.push_back(util::Err(http_error(400, "invalid_code", body)));
    EXPECT_EQ(answer_of(run(state::pair_with_code(shared, app, services, "111111", std::nullopt))),
              tr("Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar deneyin."))
        << body.dump();
    EXPECT_FALSE(slot()) << body.dump();
  }
}

TEST_F(PairingFlows, ExpiredOrInvalidSessionIsReplacedOnceWithTheSameDigits) {
  {
    std::lock_guard lock(shared->code_session_mutex);
    shared->code_session = api::PairingSession{"old", "secret-s-old", "then", 5};
  }
  script->codes.push_back(util::Err(http_error(410, "session_expired")));
  // After session_expired, one new session is opened and the same digits are sent again.
  EXPECT_TRUE(run(state::pair_with_code(shared, app, services, "222222", std::nullopt)));
  EXPECT_EQ(script->take_calls(),
            (std::vector<std::string>{"code old 222222 null", "session", "code s1 222222 null"}));

  // Both this run's session and its one replacement are refused. The flow does not retry a second
  // time, answers the general sentence and leaves the slot empty.
  script->codes.push_back(util::Err(http_error(400, "session_invalid")));
  script->codes.push_back(util::Err(http_error(400, "session_invalid")));
  EXPECT_EQ(answer_of(run(state::pair_with_code(shared, app, services, "333333", std::nullopt))),
            tr("Eşleştirme başlatılamadı. Tekrar deneyin."));
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"session", "code s2 333333 null", "session",
                                                             "code s3 333333 null"}));
  EXPECT_FALSE(slot());
}

TEST_F(PairingFlows, OtherFailuresAnswerTheirSentenceAndKeepOrLeaveTheSlot) {
  struct Case {
    bool session_fails;
    api::ApiError error;
    std::string sentence;
    bool slot_after;
  };
  // A failure while opening the session leaves no slot, while failures of the code request keep
  // the session. The retry_later message "+007" becomes 7 seconds, and an unknown error code is
  // answered as the code itself.
  const std::vector<Case> cases = {
      {true, api::ApiError::Network{"Could not connect"}, tr("İnternet bağlantısı kurulamadı."), false},
      {false, http_error(426, "update_required"), tr("Kelvra'nun yeni sürümünü yükleyin."), true},
      {false, http_error(429, "retry_later", {{"error", "retry_later"}, {"message", "+007"}}),
       tr_args("Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.", {{"secs", 7}}), true},
      {false, http_error(429, "too_many_attempts"), tr("Çok fazla hatalı deneme. Biraz sonra tekrar deneyin."), true},
      {false, http_error(403, "computer_limit_reached"), tr("Hesabınızdaki bilgisayar sınırına ulaşıldı."), true},
      {false, http_error(500, "some_new_code"), "some_new_code", true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(shared->code_session_mutex);
      shared->code_session.reset();
    }
    if (c.session_fails) {
      script->sessions.push_back(util::Err(c.error));
    } else {
      script->codes.push_back(util::Err(c.error));
    }
    EXPECT_EQ(answer_of(run(state::pair_with_code(shared, app, services, "444444", std::nullopt))), c.sentence);
    EXPECT_EQ(slot().has_value(), c.slot_after) << c.sentence;
  }
  EXPECT_TRUE(account_ids().empty());
}

// ---- pairing with a QR code ---------------------------------------------------------------

TEST_F(PairingFlows, QrCodeIsShownAndPolledEvery3sUntilItExpires) {
  // A network error in the middle does not end the loop. Expired does end it, which clears the QR
  // code and sets the notice.
  script->polls.push_back(api::PairingPoll(api::PairingPoll::Waiting{}));
  script->polls.push_back(util::Err(api::ApiError(api::ApiError::Network{"down"})));
  script->polls.push_back(api::PairingPoll(api::PairingPoll::Waiting{}));
  script->polls.push_back(api::PairingPoll(api::PairingPoll::Expired{}));
  const auto start = rt.clock()->now();
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  auto shown = reverse();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code, "123451");
  EXPECT_EQ(shown->expires_at, "soon");
  EXPECT_EQ(shown->poll_secret, "poll-secret-1");
  EXPECT_TRUE(shown->qr_svg.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?><svg"));
  // The published state shows the code but never the poll secret.
  const std::string published = app->inner.last_state();
  EXPECT_NE(published.find("123451"), std::string::npos);
  EXPECT_EQ(published.find("poll-secret"), std::string::npos);

  ASSERT_TRUE(rt.run_until([&] { return !reverse(); }, 1min));
  // The requests go out every 3 s, starting 3 s after the start: at 3, 6, 9 and 12 s.
  EXPECT_EQ(script->collect_times,
            (std::vector<util::Clock::time_point>{start + 3s, start + 6s, start + 9s, start + 12s}));
  EXPECT_EQ(notice(), tr("Kodun süresi doldu. Yeni kod oluşturun."));
  EXPECT_EQ(app->inner.last_state().find("123451"), std::string::npos);
  rt.run_for(1min);
  EXPECT_EQ(script->collect_times.size(), 4u);  // the loop has ended
}

TEST_F(PairingFlows, QrStartFailuresChangeNothing) {
  struct Case {
    api::ApiResult<api::PairingStart> start;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {util::Err(api::ApiError(api::ApiError::Network{"down"})), tr("İnternet bağlantısı kurulamadı.")},
      {util::Err(http_error(426, "update_required")), "update_required"},
      {api::PairingStart{"1", "poll-secret-x", "soon", std::string(2332, 'q')}, "data too long"},
  };
  for (const auto& c : cases) {
    script->starts.push_back(c.start);
    EXPECT_EQ(answer_of(run(state::start_reverse_pairing(shared, app, services))), c.sentence);
    EXPECT_FALSE(reverse());
  }
  rt.run_for(10s);
  EXPECT_TRUE(script->collect_times.empty());
  EXPECT_EQ(app->inner.state_count(), 0u);
  // The network failure is logged once, in its English form.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_agent::state", "QR pairing could not start: Network(\"down\")"), 1u);
}

TEST_F(PairingFlows, RestartedQrPairingLeavesOnlyTheNewLoopPolling) {
  // The second start at 1 s comes before the first loop's request at 3 s. In the next 10 s, only
  // the new loop asks, at about 4, 7 and 10 s.
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  rt.run_for(1s);
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  rt.run_for(10s);
  EXPECT_EQ(reverse()->poll_secret, "poll-secret-2");
  std::vector<std::string> collects;
  for (const auto& call : script->take_calls()) {
    if (call.starts_with("collect")) collects.push_back(call);
  }
  EXPECT_EQ(collects, (std::vector<std::string>(3, "collect poll-secret-2")));
}

TEST_F(PairingFlows, StoppedQrPairingEndsItsLoopWithoutARequest) {
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  const auto published = app->inner.state_count();
  rt.run_for(1s);
  // Stopping at 1 s, before the first request, clears the QR code and publishes once. No collect
  // is ever sent.
  state::stop_reverse_pairing(*shared, *app);
  EXPECT_FALSE(reverse());
  EXPECT_EQ(app->inner.state_count(), published + 1);
  rt.run_for(30s);
  EXPECT_TRUE(script->collect_times.empty());
}

TEST_F(PairingFlows, LateAnswerOfAnOldLoopLeavesTheNewerPairingAlone) {
  // The first loop's request goes out at 3 s and answers "expired" at 5 s; a new QR pairing
  // was started at 4 s.
  script->poll_delays = {2s};
  script->polls.push_back(api::PairingPoll(api::PairingPoll::Expired{}));
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  rt.run_for(4s);
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  // At 6 s, the old loop's expired answer from 5 s has changed nothing. At 8 s, the new loop's own
  // request from 7 s is the last call.
  rt.run_for(2s);
  ASSERT_TRUE(reverse());
  EXPECT_EQ(reverse()->poll_secret, "poll-secret-2");
  EXPECT_FALSE(notice());
  rt.run_for(2s);
  EXPECT_EQ(script->take_calls().back(), "collect poll-secret-2");  // the new loop goes on
}

TEST_F(PairingFlows, PairingAnotherWayEndsTheQrLoopAtItsNextCheck) {
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  rt.run_for(4s);  // one request so far
  // A successful code pairing clears the QR code at once, and the loop stops at its next check
  // without another request.
  ASSERT_TRUE(run(state::pair_with_code(shared, app, services, "123456", std::nullopt)));
  EXPECT_FALSE(reverse());
  rt.run_for(30s);
  EXPECT_EQ(script->collect_times.size(), 1u);
}

TEST_F(PairingFlows, PairedAnswerStoresTheAccountEvenAfterTheTabWasLeft) {
  script->poll_delays = {2s};
  script->polls.push_back(api::PairingPoll(api::PairingPoll::Paired{pairing_result("c9", "a@x.test")}));
  {
    std::lock_guard lock(shared->view_mutex);
    shared->view.notice = "an old notice";
  }
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  rt.run_for(4s);  // the request is under way
  // The stop at 4 s comes while the request is delayed until 5 s. The paired answer is still
  // stored, and the old notice is cleared.
  state::stop_reverse_pairing(*shared, *app);
  ASSERT_TRUE(rt.run_until([&] { return !account_ids().empty(); }, 1min));
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"c9"}));
  EXPECT_FALSE(reverse());
  EXPECT_FALSE(notice());
}

TEST_F(PairingFlows, PairedAnswerThatCannotBeStoredBecomesTheNotice) {
  // An accounts.json that cannot be read makes the store refuse to write.
  std::filesystem::create_directories(dir.path() / "data" / "accounts.json");
  script->polls.push_back(api::PairingPoll(api::PairingPoll::Paired{pairing_result("c9")}));
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  ASSERT_TRUE(rt.run_until([&] { return notice().has_value(); }, 1min));
  EXPECT_FALSE(notice()->empty());
  EXPECT_TRUE(reverse());  // the QR code stays shown
  EXPECT_TRUE(account_ids().empty());
  rt.run_for(10s);
  EXPECT_EQ(script->collect_times.size(), 1u);
}

// ---- password sign-in -----------------------------------------------------------------------

TEST_F(PairingFlows, PasswordSignInTrimsTheEmailAndPairsWithTheAccessToken) {
  secrets.push_back(" pass word ");
  // The e-mail is trimmed but the password is sent unchanged, spaces included. The name is trimmed
  // to "Den", and the access token "at-1" is used for direct pairing.
  EXPECT_TRUE(
      run(state::sign_in_password(shared, app, services, " \ta@x.test  ", " pass word ", std::string(" Den "))));
  EXPECT_EQ(sign_in->calls, (std::vector<std::string>{"password a@x.test  pass word "}));
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"direct at-1 Den"}));
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"c1"}));
  std::lock_guard lock(shared->view_mutex);
  EXPECT_EQ(shared->view.accounts[0].account_email, "user@x.test");  // from the session's user
}

TEST_F(PairingFlows, PasswordSignInFailures) {
  struct Case {
    std::optional<auth::SignInResult> token;
    std::optional<api::ApiError> direct;
    std::string sentence;
  };
  using Kind = auth::SignInFailure::Kind;
  // A refused sign-in gives the wrong-credentials sentence, and a failed one gives its detail text
  // unchanged. Direct pairing errors get the same sentences as code pairing.
  const std::vector<Case> cases = {
      {util::Err(auth::SignInFailure{Kind::Refused, {}}), std::nullopt, tr("E-posta veya şifre hatalı.")},
      {util::Err(auth::SignInFailure{Kind::Failed, "missing field `user`"}), std::nullopt, "missing field `user`"},
      {std::nullopt, http_error(403, "computer_limit_reached"), tr("Hesabınızdaki bilgisayar sınırına ulaşıldı.")},
      {std::nullopt, api::ApiError(api::ApiError::Network{"refused"}), tr("İnternet bağlantısı kurulamadı.")},
  };
  for (const auto& c : cases) {
    if (c.token) sign_in->answers.push_back(*c.token);
    if (c.direct) script->directs.push_back(util::Err(*c.direct));
    EXPECT_EQ(answer_of(run(state::sign_in_password(shared, app, services, "a@x.test", "pw", std::nullopt))),
              c.sentence);
  }
  EXPECT_TRUE(account_ids().empty());
}

// ---- browser sign-in -----------------------------------------------------------------------

class BrowserSignIn : public PairingFlows {
 protected:
  BrowserSignIn() { rt.set_real_io_grace(100ms); }
  // Joins the browser thread, because destroying a joinable std::thread calls std::terminate.
  ~BrowserSignIn() override {
    if (browser.joinable()) browser.join();
  }
  // The stand-in browser: once the sign-in opens the address, it asks the loopback
  // listener for `target`.
  void browser_asks(std::string target) {
    // The browser request runs on its own thread because this thread drives the runtime on which
    // the flow's listener accepts it. The opener returns success at once.
    app->opener.on_open = [this, target](std::string_view url) -> util::Status<std::string> {
      opened_at = rt.clock()->now();
      const std::uint16_t port = port_of(std::string(url));
      browser = std::thread([this, port, target] {
        page = browse(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      });
      return util::Unit{};
    };
  }
  std::thread browser;
  std::string page;
  util::Clock::time_point opened_at;
};

TEST_F(BrowserSignIn, CodeFromTheCallbackIsExchangedWithTheVerifierOfTheChallenge) {
  secrets.push_back("auth-code-1");
  browser_asks("/callback?code=auth-code-1&state=x");
  EXPECT_TRUE(run(state::sign_in_oauth(shared, app, services, "google", std::nullopt)));
  browser.join();
  ASSERT_EQ(app->opener.urls.size(), 1u);
  const std::string url = app->opener.urls[0];
  const std::uint16_t port = port_of(url);
  // The authorize address includes the provider, a URL-encoded loopback redirect with the
  // listener's port, and a challenge with method s256.
  EXPECT_EQ(url, "http://127.0.0.1:9/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(port) + "%2Fcallback&code_challenge=" + query_value(url, "code_challenge") +
                     "&code_challenge_method=s256");
  ASSERT_EQ(sign_in->calls.size(), 1u);
  // The verifier is the word after the last space in "pkce <code> <verifier>". It must be 64
  // characters long and its challenge must match the one in the URL.
  const std::string verifier = sign_in->calls[0].substr(sign_in->calls[0].rfind(' ') + 1);
  secrets.push_back(verifier);
  EXPECT_EQ(sign_in->calls[0], "pkce auth-code-1 " + verifier);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(auth::pkce_code_challenge(verifier), query_value(url, "code_challenge"));
  EXPECT_NE(page.find(tr("Kelvra'ya giriş yapıldı")), std::string::npos);
  EXPECT_EQ(app->inner.window_calls(), (std::vector<std::string>{"show"}));
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"c1"}));
}

TEST_F(BrowserSignIn, EndsWithTheirSentences) {
  using Kind = auth::SignInFailure::Kind;
  struct Case {
    std::string provider;
    std::optional<std::string> target;  // none: the browser never calls back
    std::optional<auth::SignInResult> exchange;
    std::string sentence;
  };
  // In order: a capitalized provider is refused before any browser opens; an error parameter or a
  // missing code counts as cancelled; a refused exchange fails verification; and no callback times
  // out after 300 virtual seconds.
  const std::vector<Case> cases = {
      {"Apple", std::nullopt, std::nullopt, "unsupported provider"},
      {"apple", "/callback?error=access_denied", std::nullopt, state::sign_in_cancelled_error()},
      {"google", "/callback", std::nullopt, state::sign_in_cancelled_error()},
      {"apple", "/callback?code=someone-elses", util::Err(auth::SignInFailure{Kind::Refused, {}}),
       tr("Giriş doğrulanamadı.")},
      {"google", std::nullopt, std::nullopt, tr("Giriş zaman aşımına uğradı.")},
  };
  for (const auto& c : cases) {
    // Clears the previous case's opener so its browser does not run again.
    app->opener.on_open = nullptr;
    if (c.target) browser_asks(*c.target);
    if (c.exchange) sign_in->answers.push_back(*c.exchange);
    const auto before = rt.clock()->now();
    EXPECT_EQ(answer_of(run(state::sign_in_oauth(shared, app, services, c.provider, std::nullopt))), c.sentence);
    if (browser.joinable()) browser.join();
    if (c.target && c.target->find("error=") != std::string::npos) {
      EXPECT_NE(page.find(tr("Giriş tamamlanamadı")), std::string::npos);
    }
    if (c.sentence == tr("Giriş zaman aşımına uğradı.")) {
      EXPECT_EQ(rt.clock()->now() - before, 300s);
    }
  }
  EXPECT_TRUE(account_ids().empty());
  EXPECT_TRUE(app->inner.window_calls().empty());
}

TEST_F(BrowserSignIn, OpenerFailureIsAnsweredAsItIs) {
  app->opener.on_open = [](std::string_view) -> util::Status<std::string> {
    return util::Err(std::string("no browser here"));
  };
  // The opener's error text is the answer unchanged, and no exchange is tried.
  EXPECT_EQ(answer_of(run(state::sign_in_oauth(shared, app, services, "google", std::nullopt))), "no browser here");
  EXPECT_TRUE(sign_in->calls.empty());
}

TEST_F(BrowserSignIn, DeadlineCountsFromTheOpeningOfTheBrowser) {
  // No browser ever calls back, so the timeout is checked against the time recorded when the
  // opener was called.
  app->opener.on_open = [this](std::string_view) -> util::Status<std::string> {
    opened_at = rt.clock()->now();
    return util::Unit{};
  };
  EXPECT_EQ(answer_of(run(state::sign_in_oauth(shared, app, services, "apple", std::nullopt))),
            tr("Giriş zaman aşımına uğradı."));
  EXPECT_EQ(rt.clock()->now() - opened_at, 300s);
}

}  // namespace
}  // namespace kelvra_test
