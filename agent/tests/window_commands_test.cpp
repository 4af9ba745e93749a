// The window's commands as the page meets them: what get_state answers.
#include <gtest/gtest.h>

#include "kelvra/agent/main/window_commands.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "state/agent_fixture.hpp"

namespace kelvra_agent::main {
namespace {

using state::testing::AgentFixture;

// The recording application handle as a shell without a tray or window of its own.
class RecordingShell final : public Shell {
 public:
  std::shared_ptr<state::Shared> shared_state() override { return inner->shared_state(); }
  void manage(std::shared_ptr<state::Shared> shared) override { inner->manage(std::move(shared)); }
  void run_on_main_thread(std::function<void()> work) override { inner->run_on_main_thread(std::move(work)); }
  void emit(std::string_view event, std::string payload) override { inner->emit(event, std::move(payload)); }
  void show_window() override { inner->show_window(); }
  void hide_window() override { inner->hide_window(); }
  platform::LoginItem& login_item() override { return inner->login_item(); }
  platform::UrlOpener& url_opener() override { return inner->url_opener(); }
  platform::Notifier& notifier() override { return inner->notifier(); }
  void exit(int code) override { inner->exit(code); }
  void set_accessory_policy() override {}
  kelvra_core::util::Result<std::shared_ptr<state::TrayControls>, std::string> build_tray(TrayLayout) override {
    return kelvra_core::util::Err(std::string("no tray here"));
  }
  void prevent_close() override {}

  std::shared_ptr<kelvra_test::FakeAppHandle> inner;
};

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
  auto shell = std::make_shared<RecordingShell>();
  shell->inner = f.app;

  std::optional<std::pair<bool, std::string>> answer;
  WindowInvocation call{"get_state", nlohmann::json::object(),
                        [&answer](bool ok, AnswerValue value) { answer.emplace(ok, std::move(value.json_text)); }};
  ASSERT_TRUE(handle_window_command(shell, std::move(call)));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->first);

  state::publish_state(*shell, *f.shared);
  const std::string event = f.app->last_state();
  EXPECT_EQ(answer->second, event);
  EXPECT_TRUE(answer->second.starts_with(R"({"configured":true,"paired":true,"accounts":[{"computer_id":"c1",)"))
      << answer->second;
}

}  // namespace
}  // namespace kelvra_agent::main
