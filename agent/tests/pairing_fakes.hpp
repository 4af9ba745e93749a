/*
 * Replaces the pairing, sign-in and session services with in-process fakes so the pairing flow
 * tests run without a network. Each fake API holds a shared_ptr to a script struct. Each call
 * appends a text line to the script's calls under its mutex and pops one queued answer, or uses a
 * default when the queue is empty. The collect fake also stamps every request with the script's
 * clock and can sleep a queued delay in that clock's time. make_pairing_shared and fake_services
 * wire the fakes into a state::Shared and a PairingServices, which the flows then use.
 */
#pragma once
// In-process stand-ins for the pairing flows' tests: a scripted pairing API and token API
// (answers queued per call, every call recorded, optional virtual-time delays), session calls
// whose session never answers (so an added account's engine waits quietly), an
// application handle with a programmable URL opener, and a Shared on a virtual runtime.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_app_handle.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/notify.hpp"
#include "temp_dir.hpp"

namespace kelvra_test {

namespace api = kelvra_core::api;
namespace auth = kelvra_core::auth;
namespace state = kelvra_agent::state;
namespace util = kelvra_core::util;

// When no body is given, the body is {"error": code}. Pass a body to add fields such as
// attempts_left or message.
inline api::ApiError http_error(std::uint16_t status, std::string code, nlohmann::json body = nullptr) {
  if (body.is_null()) body = {{"error", code}};
  return api::ApiError::Http{status, std::move(code), std::move(body)};
}

// For id "c1" this gives computer "c1", name "Desk c1" and token "device-token-c1". The tests'
// secret list matches that token prefix.
inline api::PairingResult pairing_result(std::string id, std::optional<std::string> email = std::nullopt) {
  return {id, "Desk " + id, "device-token-" + id, {"wss://rt", "key", "agent:" + id}, std::move(email)};
}

// What the fake pairing API answers and what it was asked. Empty queues answer: a session
// "s<n>", a pairing result "c1", a start with a fresh poll secret, "waiting".
struct PairingScript {
  std::mutex mutex;
  // Must be set before any collect_pairing call, which dereferences it.
  std::shared_ptr<util::Clock> clock;
  std::deque<api::ApiResult<api::PairingSession>> sessions;
  std::deque<api::ApiResult<api::PairingResult>> codes;
  std::deque<api::ApiResult<api::PairingStart>> starts;
  std::deque<api::ApiResult<api::PairingPoll>> polls;
  std::deque<util::Clock::duration> poll_delays;  // how long each collect request takes
  std::deque<api::ApiResult<api::PairingResult>> directs;
  std::vector<std::string> calls;
  std::vector<util::Clock::time_point> collect_times;  // when each collect request was sent
  // One counter shared by the session and start defaults. It counts up on every call, even when a
  // queued answer is used, so a start that follows one session is numbered 2.
  int made = 0;

  // Hands the recorded calls to the test and empties the list, so each check sees only the calls
  // made since the last one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Moves the front entry out and removes it. Returns nullopt when the queue is empty.
  template <class T>
  static std::optional<T> pop(std::deque<T>& queue) {
    if (queue.empty()) return std::nullopt;
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
  }
};

inline std::string text_or_null(const std::optional<std::string>& text) { return text ? *text : "null"; }

class FakePairingApi final : public api::PairingApi {
 public:
  explicit FakePairingApi(std::shared_ptr<PairingScript> script) : s_(std::move(script)) {}

  boost::asio::awaitable<api::ApiResult<api::PairingSession>> open_pairing_session() const override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("session");
    auto next = PairingScript::pop(s_->sessions);
    const int n = ++s_->made;
    // The default session for call n is "s<n>" with secret "secret-s<n>". For example, the first
    // call gives s1 and secret-s1.
    co_return next ? *next : api::ApiResult<api::PairingSession>(api::PairingSession{
                                 "s" + std::to_string(n), "secret-s" + std::to_string(n), "later", 5});
  }
  boost::asio::awaitable<api::ApiResult<api::PairingResult>> submit_pairing_code(
      api::PairingSession session, std::string code, std::optional<std::string> name,
      api::DeviceInfo) const override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("code " + session.session_id + " " + code + " " + text_or_null(name));
    auto next = PairingScript::pop(s_->codes);
    co_return next ? *next : api::ApiResult<api::PairingResult>(pairing_result("c1"));
  }
  boost::asio::awaitable<api::ApiResult<api::PairingStart>> start_pairing(api::DeviceInfo) const override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("start");
    auto next = PairingScript::pop(s_->starts);
    const int n = ++s_->made;
    // The default code is "12345" followed by the last digit of n: n=1 gives "123451" and n=10
    // gives "123450". The poll secret is "poll-secret-<n>".
    co_return next ? *next
                   : api::ApiResult<api::PairingStart>(api::PairingStart{
                         "12345" + std::to_string(n % 10), "poll-secret-" + std::to_string(n), "soon",
                         "kelvra://pair?code=" + std::to_string(n)});
  }
  // The lock is released before the delay. The recorded time is therefore the send time, and other
  // calls are not held up. The answer is chosen before sleeping, and defaults to Waiting.
  boost::asio::awaitable<api::ApiResult<api::PairingPoll>> collect_pairing(std::string poll_secret) const override {
    util::Clock::duration delay{0};
    std::optional<api::ApiResult<api::PairingPoll>> next;
    {
      std::lock_guard lock(s_->mutex);
      s_->calls.push_back("collect " + poll_secret);
      s_->collect_times.push_back(s_->clock->now());
      delay = PairingScript::pop(s_->poll_delays).value_or(util::Clock::duration{0});
      next = PairingScript::pop(s_->polls);
    }
    if (delay.count() > 0) co_await s_->clock->sleep_for(delay);
    co_return next ? *next : api::ApiResult<api::PairingPoll>(api::PairingPoll::Waiting{});
  }
  boost::asio::awaitable<api::ApiResult<api::PairingResult>> pair_direct(std::string access_token,
                                                                       std::optional<std::string> name,
                                                                       api::DeviceInfo) const override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("direct " + access_token + " " + text_or_null(name));
    auto next = PairingScript::pop(s_->directs);
    co_return next ? *next : api::ApiResult<api::PairingResult>(pairing_result("c1"));
  }

 private:
  std::shared_ptr<PairingScript> s_;
};

// Shared by every sign-in fake made from it. Each grant records its call and then pops one answer.
struct SignInScript {
  std::mutex mutex;
  std::deque<auth::SignInResult> answers;  // empty: a session with token "at-1" and e-mail
  std::vector<std::string> calls;          // "password <email> <password>", "pkce <code> <verifier>"
};

class FakeSignInApi final : public auth::SignInApi {
 public:
  explicit FakeSignInApi(std::shared_ptr<SignInScript> script) : s_(std::move(script)) {}
  boost::asio::awaitable<auth::SignInResult> password_grant(std::string email, std::string password) const override {
    co_return answer("password " + email + " " + password);
  }
  boost::asio::awaitable<auth::SignInResult> pkce_grant(std::string code, std::string verifier) const override {
    co_return answer("pkce " + code + " " + verifier);
  }

 private:
  auth::SignInResult answer(std::string call) const {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back(std::move(call));
    if (s_->answers.empty()) return api::Session{"at-1", {{"email", "user@x.test"}}};
    auto next = std::move(s_->answers.front());
    s_->answers.pop_front();
    return next;
  }
  std::shared_ptr<SignInScript> s_;
};

// Session calls whose session request never answers: an added account's engine task waits
// there quietly for the rest of the test.
class SilentSession final : public api::SessionApi {
 public:
  // Waits on a Notify that nothing ever notifies, so the Err line after it is never reached.
  // Unpairing answers {} at once.
  boost::asio::awaitable<api::ApiResult<api::SessionInfo>> fetch_session() const override {
    co_await never_.notified();
    co_return util::Err(api::ApiError(api::ApiError::Network{"never"}));
  }
  boost::asio::awaitable<api::ApiResult<nlohmann::json>> unpair_computer() const override {
    co_return nlohmann::json::object();
  }

 private:
  // Mutable because fetch_session is const.
  mutable util::Notify never_;
};

// The application handle of FakeAppHandle with a URL opener the test decides.
class OpenerAppHandle final : public state::AppHandle {
 public:
  class Opener final : public kelvra_agent::platform::UrlOpener {
   public:
    // Every URL is recorded, even when the callback then fails. on_open is copied under the lock
    // and called outside it, so a callback that starts a thread does not hold the mutex. With no
    // callback, opening succeeds.
    util::Status<std::string> open(std::string_view url) override {
      std::function<util::Status<std::string>(std::string_view)> act;
      {
        std::lock_guard lock(mutex);
        urls.emplace_back(url);
        act = on_open;
      }
      if (act) return act(url);
      return util::Unit{};
    }
    std::mutex mutex;
    std::vector<std::string> urls;
    std::function<util::Status<std::string>(std::string_view)> on_open;
  };

  // Everything except url_opener is forwarded to inner, so tests check window calls and published
  // state there.
  void post_to_main_thread(std::function<void()> work) override { inner.post_to_main_thread(std::move(work)); }
  void emit(std::string_view event, std::string payload) override { inner.emit(event, std::move(payload)); }
  void show_window() override { inner.show_window(); }
  void hide_window() override { inner.hide_window(); }
  kelvra_agent::platform::LoginItem& login_item() override { return inner.login_item(); }
  kelvra_agent::platform::UrlOpener& url_opener() override { return opener; }
  kelvra_agent::platform::Notifier& notifier() override { return inner.notifier(); }
  void exit(int code) override { inner.exit(code); }

  FakeAppHandle inner;
  Opener opener;
};

// A Shared with a temporary data folder, token files (no keychain), the given runtime, and
// accounts whose engines wait for a session that never comes.
inline std::shared_ptr<state::Shared> make_pairing_shared(const TempDir& dir, boost::asio::any_io_executor executor,
                                                          std::shared_ptr<util::Clock> clock,
                                                          std::shared_ptr<util::BlockingPool> blocking,
                                                          api::BackendConfig config = {"http://127.0.0.1:9", "anon"}) {
  // Creates the data and spool folders under the temporary folder. Every account gets the same
  // SilentSession, so each engine stays blocked in fetch_session.
  state::SharedParts parts;
  parts.data_dir = dir.path() / "data";
  parts.spool_dir = dir.path() / "spool";
  std::filesystem::create_directories(parts.data_dir);
  std::filesystem::create_directories(parts.spool_dir);
  parts.backend_config = std::move(config);
  parts.device_info = {"linux", "host", "Linux 12", "0.2.3", "install-1", "Desk"};
  parts.use_keychain = false;
  parts.services.executor = std::move(executor);
  parts.services.clock = std::move(clock);
  parts.services.blocking = std::move(blocking);
  auto session = std::make_shared<SilentSession>();
  parts.services.connect = [session](const api::BackendConfig&, std::string) {
    return state::AccountClient{nullptr, session};
  };
  return std::make_shared<state::Shared>(std::move(parts));
}

// Each request for a pairing or sign-in API makes a new fake over the same script. Calls from
// every flow therefore collect in one list.
inline state::PairingServices fake_services(std::shared_ptr<PairingScript> pairing,
                                            std::shared_ptr<SignInScript> sign_in) {
  state::PairingServices services;
  services.pairing = [pairing]() -> std::shared_ptr<const api::PairingApi> {
    return std::make_shared<const FakePairingApi>(pairing);
  };
  services.sign_in = [sign_in]() -> std::shared_ptr<const auth::SignInApi> {
    return std::make_shared<const FakeSignInApi>(sign_in);
  };
  return services;
}

}  // namespace kelvra_test
