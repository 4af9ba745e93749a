// The window's commands as the page meets them: what get_state answers, the argument rules,
// and when immediate and background commands answer.
#include <gtest/gtest.h>

#include "kelvra/agent/main/window_commands.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "state/agent_fixture.hpp"

namespace kelvra_agent::main {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using state::testing::AgentFixture;

// A command's answer, once it has come.
struct Answered {
  std::optional<std::pair<bool, std::string>> answer;
  int count = 0;
};

bool invoke(AgentFixture& f, std::string command, json args, Answered& out) {
  WindowInvocation call{std::move(command), std::move(args), [&out](bool ok, AnswerValue value) {
                          out.answer.emplace(ok, std::move(value.json_text));
                          ++out.count;
                        }};
  return handle_window_command(*f.core, std::move(call));
}

// The page reads the state from the answer at load and from each event afterwards: both are
// the same bytes, keys in their declared order.
TEST(WindowCommands, GetStateAnswersTheTextOfTheStateEvent) {
  AgentFixture f;
  f.app->login.enabled = true;
  {
    auto [tx, rx] = kelvra_core::util::make_channel<kelvra_core::engine::EngineCommand>(1);
    kelvra_core::engine::EngineStatus status;
    status.connected = true;
    status.last_error = "bağlantı hatası: \"zaman\" aşımı";
    std::lock_guard lock(f.shared->view_mutex);
    f.shared->view.accounts.push_back(state::AccountEntry{
        "c1", "Büro · PC", {}, "tok", "ayşe@example.com", std::move(status), {}, tx, ++f.shared->view.next_generation});
    f.shared->view.notice = "Ünlü — ✓";
    f.shared->view.reverse = state::ReversePairing{"123456", "<svg/>", "2026-01-01T00:00:00Z", "poll-secret"};
  }

  Answered got;
  ASSERT_TRUE(invoke(f, "get_state", json::object(), got));
  ASSERT_TRUE(got.answer);
  EXPECT_TRUE(got.answer->first);

  state::publish_state(*f.app, *f.shared);
  const std::string event = f.app->last_state();
  EXPECT_EQ(got.answer->second, event);
  EXPECT_TRUE(got.answer->second.starts_with(R"({"configured":true,"paired":true,"accounts":[{"computer_id":"c1",)"))
      << got.answer->second;
}

// Arguments are checked in the order of the command's keys; the first problem is the answer and
// the command does not run.
TEST(WindowCommands, ArgumentErrorsAnswerAtOnceWithTheFirstProblem) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set_autostart", json::object(), "invalid args `enabled` for command `set_autostart`: missing required key"},
      {"set_autostart", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_autostart`: expected a boolean"},
      {"open_url", json::array(), "invalid args `url` for command `open_url`: missing required key"},
      {"unpair", {{"computerId", 5}}, "invalid args `computerId` for command `unpair`: expected a string"},
      {"pair_with_code", {{"name", 3}}, "invalid args `code` for command `pair_with_code`: missing required key"},
      {"pair_with_code",
       {{"code", "123456"}, {"name", 3}},
       "invalid args `name` for command `pair_with_code`: expected a string or null"},
      {"sign_in_password",
       {{"email", "a@x.test"}, {"name", nullptr}},
       "invalid args `password` for command `sign_in_password`: missing required key"},
      {"sign_in_oauth",
       {{"provider", false}},
       "invalid args `provider` for command `sign_in_oauth`: expected a string"},
  };
  AgentFixture f;
  for (const Case& c : cases) {
    Answered got;
    ASSERT_TRUE(invoke(f, c.command, c.args, got)) << c.command;
    ASSERT_TRUE(got.answer) << c.command;
    EXPECT_FALSE(got.answer->first) << c.command;
    EXPECT_EQ(got.answer->second, json(c.error).dump()) << c.command;
  }
  f.rt.run_for(10s);
  EXPECT_FALSE(f.app->login.enabled);
  EXPECT_EQ(f.app->state_count(), 0u);
  EXPECT_TRUE(f.app->urls.urls.empty());
}

TEST(WindowCommands, AnUnknownNameIsLeftToTheShell) {
  AgentFixture f;
  Answered got;
  EXPECT_FALSE(invoke(f, "get_status", json::object(), got));
  EXPECT_EQ(got.count, 0);
}

// Immediate commands answer before they return: the method's error, or null.
TEST(WindowCommands, ImmediateCommandsAnswerWithTheCoresResult) {
  AgentFixture f;
  Answered refused;
  ASSERT_TRUE(invoke(f, "open_url", {{"url", "http://example.com/"}}, refused));
  EXPECT_EQ(refused.answer, std::make_pair(false, std::string(R"("invalid url")")));

  Answered opened;
  ASSERT_TRUE(invoke(f, "open_url", {{"url", "https://example.com/help"}}, opened));
  EXPECT_EQ(opened.answer, std::make_pair(true, std::string("null")));
  EXPECT_EQ(f.app->urls.urls, std::vector<std::string>{"https://example.com/help"});

  Answered switched;
  ASSERT_TRUE(invoke(f, "set_autostart", {{"enabled", true}}, switched));
  EXPECT_EQ(switched.answer, std::make_pair(true, std::string("null")));
  EXPECT_TRUE(f.app->login.enabled);
  EXPECT_NE(f.app->last_state().find(R"("autostart":true)"), std::string::npos) << f.app->last_state();
}

// A login item that cannot be switched changes nothing shown: the command answers the error and
// publishes no state (the page sets its switch back itself).
TEST(WindowCommands, SetAutostartThatFailsPublishesNothing) {
  struct Case {
    bool enabled;
    std::string error;
  };
  const std::vector<Case> cases = {{true, R"("cannot write the login item")"},
                                   {false, R"("cannot remove the login item")"}};
  for (const Case& c : cases) {
    AgentFixture f;
    f.app->login.enabled = !c.enabled;
    f.app->login.refuses = true;
    Answered got;
    ASSERT_TRUE(invoke(f, "set_autostart", {{"enabled", c.enabled}}, got));
    EXPECT_EQ(got.answer, std::make_pair(false, c.error)) << c.enabled;
    EXPECT_EQ(f.app->state_count(), 0u) << c.enabled;
    EXPECT_EQ(f.app->login.enabled, !c.enabled);
  }
}

// A background command answers from its task on the runtime, once, when the task ends.
TEST(WindowCommands, BackgroundCommandsAnswerWhenTheirTaskEnds) {
  AgentFixture f;
  auto [tx, rx] = kelvra_core::util::make_channel<kelvra_core::engine::EngineCommand>(4);
  {
    std::lock_guard lock(f.shared->view_mutex);
    f.shared->view.accounts.push_back(
        state::AccountEntry{"a", "PC a", {}, "tok-a", std::nullopt, {}, {}, tx, ++f.shared->view.next_generation});
  }
  f.unpair_delays["tok-a"] = 10s;
  Answered got;
  ASSERT_TRUE(invoke(f, "unpair", {{"computerId", "a"}}, got));
  f.rt.run_for(5s);
  EXPECT_EQ(got.count, 0) << "answered while the service call still ran";
  f.rt.run_for(10s);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.answer, std::make_pair(true, std::string("null")));
  EXPECT_EQ(f.entries().size(), 0u);

  Answered refresh;
  ASSERT_TRUE(invoke(f, "refresh_printers", json::object(), refresh));
  EXPECT_EQ(refresh.answer, std::make_pair(true, std::string("null")));
}

}  // namespace
}  // namespace kelvra_agent::main
