// The pairing flows for real: the product's clients against the fake service, on the real
// clock. Code pairing with its wrong codes and lock-out, QR pairing accepted by the "phone",
// password sign-in, and the browser sign-in with a stand-in browser that follows the
// service's redirect to the loopback listener.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_service_process.hpp"
#include "kelvra/agent/state/pairing.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "log_capture.hpp"
#include "pairing_fakes.hpp"

extern char** environ;

namespace kelvra_test {
namespace {

using namespace std::chrono_literals;
using state::FlowResult;
using state::tr;
using state::tr_args;

class PairingWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FakeServiceProcess::available());
    config = {fake.base_url(), fake.anon_key()};
    shared = make_pairing_shared(dir, io.get_executor(), util::real_clock(), pool, config);
    services = state::product_pairing_services(config);
    fake.control("POST", "/accounts", {{"email", "owner@x.test"}});
  }
  ~PairingWithService() override {
    // A pool job still running (a pairing being stored) hands its result to `io`: let it
    // finish before `io` goes.
    util::wait_for_blocking_jobs(io);
  }
  void TearDown() override {
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    // Every secret that went over the wire (what the agent sent, and the device tokens it was
    // given) appears in no log line.
    for (const auto& r : requests("")) {
      if (r["body"].is_string()) {
        const auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
        for (const char* key : {"code", "password", "session_secret", "poll_secret", "auth_code", "code_verifier"}) {
          if (body.is_object() && body.contains(key) && body[key].is_string() && !body[key].empty()) {
            secrets.push_back(body[key]);
          }
        }
      }
      for (const auto& h : r["headers"]) {
        if (h[0] == "authorization" || h[0] == "Authorization") {
          const std::string value = h[1];
          secrets.push_back(value.substr(value.rfind(' ') + 1));
        }
      }
    }
    for (const auto& id : account_ids()) secrets.push_back(fake.control("GET", "/computers/" + id)["device_token"]);
    for (const auto& event : logs.events()) {
      for (const auto& secret : secrets) EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
    }
  }

  // Runs the flow on the real clock until it answers (at most 60 s).
  FlowResult run(boost::asio::awaitable<FlowResult> flow) {
    std::optional<FlowResult> out;
    auto body = [&out](boost::asio::awaitable<FlowResult> f) -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(f));
    };
    boost::asio::co_spawn(io, body(std::move(flow)), boost::asio::detached);
    run_until([&] { return out.has_value(); });
    if (!out) throw std::runtime_error("the flow did not answer within 60 s");
    for (const auto& secret : secrets) {
      if (!*out) {
        EXPECT_EQ(out->error().find(secret), std::string::npos) << out->error();
      }
    }
    return std::move(*out);
  }
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (io.stopped()) io.restart();
      if (io.run_one_for(20ms) == 0) std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  std::vector<std::string> account_ids() {
    std::lock_guard lock(shared->view_mutex);
    std::vector<std::string> ids;
    for (const auto& a : shared->view.accounts) ids.push_back(a.computer_id);
    return ids;
  }
  std::vector<nlohmann::json> requests(const std::string& path) {
    auto all = fake.control("GET", "/requests?path=" + path);
    return all["requests"].get<std::vector<nlohmann::json>>();
  }

  FakeServiceProcess fake;
  api::BackendConfig config;
  TempDir dir;
  std::shared_ptr<util::BlockingPool> pool = std::make_shared<util::BlockingPool>(2);
  boost::asio::io_context io;
  util::log::Capture logs;
  std::shared_ptr<OpenerAppHandle> app = std::make_shared<OpenerAppHandle>();
  std::shared_ptr<state::Shared> shared;
  state::PairingServices services;  // the real clients, against the fake service
  std::vector<pid_t> children;
  std::vector<std::string> secrets = {"654321", "at_", "secret"};
};

TEST_F(PairingWithService, CodePairingThroughWrongCodesAndTheLockOut) {
  fake.control("POST", "/settings", {{"max_attempts", 2}});
  fake.control("POST", "/pairing_codes", {{"account", "owner@x.test"}, {"code", "654321"}});
  EXPECT_EQ(run(state::pair_with_code(shared, app, services, "111111", std::nullopt)).error(),
            tr_args("Kod yanlış. {left} deneme hakkınız kaldı.", {{"left", 1}}));
  EXPECT_EQ(run(state::pair_with_code(shared, app, services, "222-222", std::nullopt)).error(),
            tr("Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar deneyin."));
  // The installation is locked out for a minute.
  // (the service counts the seconds left on its real clock: 60, or a little less on a busy machine)
  const std::string locked = run(state::pair_with_code(shared, app, services, "654321", std::nullopt)).error();
  bool one_minute = false;
  for (int secs = 50; secs <= 60; ++secs) {
    one_minute |= locked == tr_args("Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.", {{"secs", secs}});
  }
  EXPECT_TRUE(one_minute) << locked;
  fake.control("POST", "/clock", {{"advance", 61}});
  ASSERT_TRUE(run(state::pair_with_code(shared, app, services, "654 321", std::string("  Front desk  "))));

  ASSERT_EQ(account_ids().size(), 1u);
  const auto computer = fake.control("GET", "/computers/" + account_ids()[0]);
  EXPECT_EQ(computer["name"], "Front desk");
  // Two sessions (the first ended with its attempts); every code went with its session.
  const auto sessions = requests("/pair/session");
  const auto codes = requests("/pair/code");
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_EQ(codes.size(), 4u);
  for (const auto& r : sessions) EXPECT_EQ(r["body"], "{}");
  const auto first = nlohmann::json::parse(codes[0]["body"].get<std::string>());
  const auto second = nlohmann::json::parse(codes[1]["body"].get<std::string>());
  EXPECT_EQ(first["session_id"], second["session_id"]);
  const auto last = nlohmann::json::parse(codes[3]["body"].get<std::string>());
  EXPECT_NE(last["session_id"], first["session_id"]);
  EXPECT_EQ(last["code"], "654321");
  EXPECT_EQ(last["name"], "Front desk");
  for (const auto& r : codes) {
    for (const auto& h : r["headers"]) EXPECT_NE(h[0].get<std::string>(), "authorization");
  }
}

TEST_F(PairingWithService, ExpiredSessionIsReplacedWithinTheSameCall) {
  fake.control("POST", "/pairing_codes", {{"account", "owner@x.test"}, {"code", "654321"}, {"expires_in", 10000}});
  EXPECT_EQ(run(state::pair_with_code(shared, app, services, "111111", std::nullopt)).error(),
            tr_args("Kod yanlış. {left} deneme hakkınız kaldı.", {{"left", 4}}));
  fake.control("POST", "/clock", {{"advance", 601}});  // past the session's life
  ASSERT_TRUE(run(state::pair_with_code(shared, app, services, "654321", std::nullopt)));
  EXPECT_EQ(account_ids().size(), 1u);
  // The kept session was refused as expired; a new one took the same digits.
  ASSERT_EQ(requests("/pair/session").size(), 2u);
  const auto codes = requests("/pair/code");
  ASSERT_EQ(codes.size(), 3u);
  const auto kept = nlohmann::json::parse(codes[1]["body"].get<std::string>());
  const auto renewed = nlohmann::json::parse(codes[2]["body"].get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(codes[0]["body"].get<std::string>())["session_id"], kept["session_id"]);
  EXPECT_NE(renewed["session_id"], kept["session_id"]);
  EXPECT_EQ(kept["code"], "654321");
  EXPECT_EQ(renewed["code"], "654321");
}

// What a phone's camera reads from the shown QR code: the SVG rendered to pixels and decoded.
std::string scan(const std::filesystem::path& dir, const std::string& svg) {
  std::ofstream(dir / "qr.svg") << svg;
  const std::string render = "rsvg-convert -o '" + (dir / "qr.png").string() + "' '" + (dir / "qr.svg").string() + "'";
  if (std::system(render.c_str()) != 0) return "(not rendered)";
  std::string out;
  FILE* pipe = ::popen(("zbarimg --raw -q -Sbinary '" + (dir / "qr.png").string() + "'").c_str(), "r");
  if (!pipe) return "(not scanned)";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST_F(PairingWithService, QrPairingAcceptedOnThePhone) {
  ASSERT_TRUE(run(state::start_reverse_pairing(shared, app, services)));
  std::string code;
  std::string svg;
  {
    std::lock_guard lock(shared->view_mutex);
    ASSERT_TRUE(shared->view.reverse);
    code = shared->view.reverse->code;
    svg = shared->view.reverse->qr_svg;
    secrets.push_back(shared->view.reverse->poll_secret);
  }
  // The shown QR code reads back as the text the service gave for this code.
  EXPECT_EQ(scan(dir.path(), svg), "kelvra://pair?code=" + code);
  fake.control("POST", "/qr/accept", {{"account", "owner@x.test"}, {"code", code}});
  // (the loop logs once the pairing is stored)
  ASSERT_TRUE(run_until([&] { return logs.count(util::log::Level::Info, "kelvra_agent::state", "paired computer") > 0; }));
  ASSERT_EQ(account_ids().size(), 1u);
  std::lock_guard lock(shared->view_mutex);
  EXPECT_FALSE(shared->view.reverse);
  EXPECT_EQ(shared->view.accounts[0].account_email, "owner@x.test");
}

TEST_F(PairingWithService, PasswordSignIn) {
  secrets.push_back("pw-Secret-9");
  fake.control("POST", "/users", {{"email", "user@x.test"}, {"password", "pw-Secret-9"}, {"account", "owner@x.test"}});
  EXPECT_EQ(run(state::sign_in_password(shared, app, services, "user@x.test", "wrong", std::nullopt)).error(),
            tr("E-posta veya şifre hatalı."));
  ASSERT_TRUE(run(state::sign_in_password(shared, app, services, "  user@x.test ", "pw-Secret-9", std::nullopt)));
  EXPECT_EQ(account_ids().size(), 1u);
}

class BrowserSignInWithService : public PairingWithService {
 protected:
  void SetUp() override {
    PairingWithService::SetUp();
    fake.control("POST", "/users", {{"email", "user@x.test"}, {"password", "x"}, {"account", "owner@x.test"}});
    // The URL opener starts the stand-in browser and returns at once, as a desktop opener does.
    app->opener.on_open = [this](std::string_view url) { return start_browser(std::string(url)); };
  }
  util::Status<std::string> start_browser(std::string url) {
    const std::string script = (FakeServiceProcess::server_script().parent_path() / "fake_browser.py").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, std::move(url), "--log", browser_log.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return util::Err(std::string("could not start the browser"));
    }
    children.push_back(pid);
    return util::Unit{};
  }
  // The user finishes (or refuses) the sign-in at the provider once the browser got there.
  std::thread user_decides(nlohmann::json decision) {
    return std::thread([this, decision] {
      for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        auto seen = fake.control("GET", "/authorizations")["authorizations"];
        if (!seen.empty()) {
          fake.control("POST", "/authorize", decision);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::vector<std::string> browser_visits() {
    std::ifstream in(browser_log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path browser_log = dir.path() / "browser.log";
};

TEST_F(BrowserSignInWithService, TheBrowserComesBackWithACodeAndTheComputerIsPaired) {
  auto user = user_decides({{"email", "user@x.test"}});
  auto result = run(state::sign_in_oauth(shared, app, services, "google", std::string("Laptop")));
  user.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(account_ids().size(), 1u);
  EXPECT_EQ(fake.control("GET", "/computers/" + account_ids()[0])["name"], "Laptop");
  run_until([&] { return browser_visits().size() >= 2; });
  const auto visits = browser_visits();
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_TRUE(visits[0].starts_with("302 http://127.0.0.1:")) << visits[0];
  const auto code_at = visits[0].find("/callback?code=");
  ASSERT_NE(code_at, std::string::npos);
  secrets.push_back(visits[0].substr(code_at + 15));  // the authorization code is logged nowhere
  EXPECT_TRUE(visits[1].starts_with("200 http://127.0.0.1:")) << visits[1];
  const auto seen = fake.control("GET", "/authorizations")["authorizations"][0];
  EXPECT_EQ(seen["provider"], "google");
  EXPECT_EQ(seen["code_challenge_method"], "s256");
  EXPECT_EQ(seen["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(app->inner.window_calls(), (std::vector<std::string>{"show"}));
}

TEST_F(BrowserSignInWithService, ForeignOrMissingCodeAtTheCallbackEndsWithItsSentence) {
  // The browser comes to the listener without the service: with a code the service never
  // issued for this sign-in, or with none.
  struct Case {
    std::string query;
    std::string sentence;
    std::size_t exchanges;
  };
  const std::vector<Case> cases = {
      {"?code=not-issued-here", tr("Giriş doğrulanamadı."), 1},
      {"", state::sign_in_cancelled_error(), 0},
  };
  for (const auto& c : cases) {
    const auto before = requests("/auth/v1/token").size();
    app->opener.on_open = [this, query = c.query](std::string_view url) {
      const std::string marker = "127.0.0.1%3A";
      const auto port = std::stoi(std::string(url.substr(url.find(marker) + marker.size())));
      return start_browser("http://127.0.0.1:" + std::to_string(port) + "/callback" + query);
    };
    auto result = run(state::sign_in_oauth(shared, app, services, "google", std::nullopt));
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error(), c.sentence) << c.query;
    EXPECT_EQ(requests("/auth/v1/token").size() - before, c.exchanges) << c.query;
  }
  EXPECT_TRUE(account_ids().empty());
  EXPECT_TRUE(requests("/pair/direct").empty());
}

TEST_F(BrowserSignInWithService, RefusedAtTheProviderEndsWithTheCancellation) {
  auto user = user_decides({{"error", "access_denied"}});
  auto result = run(state::sign_in_oauth(shared, app, services, "apple", std::nullopt));
  user.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), state::sign_in_cancelled_error());
  EXPECT_TRUE(account_ids().empty());
}

}  // namespace
}  // namespace kelvra_test
