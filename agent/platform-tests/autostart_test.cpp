#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kelvra/agent/platform/desktop.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "fixed_environment.hpp"
#include "temp_dir.hpp"
#include "text_file.hpp"

namespace kelvra_agent::platform {
namespace {

namespace fs = std::filesystem;
using kelvra_agent::platform::FixedEnvironment;
using kelvra_test::TempDir;

const char* kEntryName = "com.dorvanek.kelvra.agent.desktop";

using kelvra_test::read_text;

struct AutostartFixture : testing::Test {
  TempDir dir;
  FixedEnvironment env;
  fs::path entry() const { return dir / "config/autostart" / kEntryName; }
  AutostartFixture() { env.variables["XDG_CONFIG_HOME"] = (dir / "config").string(); }
};

TEST_F(AutostartFixture, EnableWritesTheEntryDisableDeletesIt) {
  auto item = autostart_login_item(env, "/opt/kelvra/kelvra-agent");
  EXPECT_EQ(item->is_enabled().value(), false);
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(read_text(entry()),
            "[Desktop Entry]\nType=Application\nName=Kelvra\nExec=\"/opt/kelvra/kelvra-agent\" --hidden\n"
            "TryExec=/opt/kelvra/kelvra-agent\nTerminal=false\n");
  EXPECT_EQ(fs::status(dir / "config").permissions(), fs::perms::owner_all);
  EXPECT_EQ(item->is_enabled().value(), true);
  ASSERT_TRUE(item->enable());  // again: still one entry, still on
  EXPECT_EQ(item->is_enabled().value(), true);

  ASSERT_TRUE(item->disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(item->is_enabled().value(), false);
  EXPECT_TRUE(item->disable());  // already off
}

TEST_F(AutostartFixture, AnEntryMarkedHiddenOrUnreadableAsAnEntryIsOff) {
  fs::create_directories(entry().parent_path());
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=maybe\n", true},
      {"not a desktop entry\n", false},
  };
  for (const auto& c : cases) {
    std::ofstream(entry(), std::ios::binary | std::ios::trunc) << c.text;
    // A new item: an item reads the entry once (see below).
    EXPECT_EQ(autostart_login_item(env, "/opt/kelvra/kelvra-agent")->is_enabled().value(), c.enabled) << c.text;
  }
  auto item = autostart_login_item(env, "/opt/kelvra/kelvra-agent");
  EXPECT_EQ(item->is_enabled().value(), false);  // the last case's entry
  ASSERT_TRUE(item->enable());  // a hidden entry is replaced by a live one
  EXPECT_EQ(item->is_enabled().value(), true);
}

// The window state asks at every publish: the entry is read once, then the item answers what
// its own changes set, and it reads again only after a change that failed.
TEST_F(AutostartFixture, TheEntryIsReadOnceThenFollowsTheItemsOwnChanges) {
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=x\n";
  auto item = autostart_login_item(env, "/bin/agent");
  EXPECT_EQ(item->is_enabled().value(), true);
  fs::remove(entry());  // not through the item: not read again
  EXPECT_EQ(item->is_enabled().value(), true);

  ASSERT_TRUE(item->disable());
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=x\n";
  EXPECT_EQ(item->is_enabled().value(), false);
  ASSERT_TRUE(item->enable());
  fs::remove(entry());
  EXPECT_EQ(item->is_enabled().value(), true);

  // A folder where the entry belongs: the change fails, and the next question reads the
  // entry again (a folder is no entry a session would start).
  fs::remove(entry());
  fs::create_directories(entry() / "in-the-way");
  EXPECT_FALSE(item->disable());
  EXPECT_EQ(item->is_enabled().value(), false);
}

TEST(AutostartFolder, FollowsTheBaseDirectoryRules) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> database_home;
    fs::path folder;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", (dir / "xdg").string()}, {"HOME", (dir / "home").string()}}, {}, dir / "xdg"},
      {{{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", (dir / "home").string()}}, {}, dir / "home/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", (dir / "home").string()}}, {}, dir / "home/.config"},
      {{{"HOME", ""}}, (dir / "db").string(), dir / "db/.config"},
  };
  for (const auto& c : cases) {
    FixedEnvironment env;
    env.variables = c.variables;
    env.database_home = c.database_home;
    ASSERT_TRUE(autostart_login_item(env, "/bin/agent")->enable());
    EXPECT_TRUE(fs::exists(c.folder / "autostart" / kEntryName)) << c.folder;
  }

  FixedEnvironment homeless;
  auto item = autostart_login_item(homeless, "/bin/agent");
  EXPECT_FALSE(item->enable());
  EXPECT_FALSE(item->is_enabled());
  EXPECT_FALSE(item->disable());
}

TEST_F(AutostartFixture, FailuresAreErrorTexts) {
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config/autostart") << "a file where the folder belongs";
  auto item = autostart_login_item(env, "/bin/agent");
  auto enabled = item->enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("autostart"), std::string::npos) << enabled.error();

  auto unknown = autostart_login_item(env, fs::path());
  ASSERT_FALSE(unknown->enable());
}

// A program replaced while it runs (a package upgrade) reads "<path> (deleted)" from
// /proc/self/exe: the login item must name the path, where the new program now is.
TEST(OwnProgramPath, IsTheRunningProgramAndAReplacedOneKeepsItsPath) {
  const fs::path own = own_program_path();
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(own.is_absolute());
  EXPECT_TRUE(fs::equivalent(own, "/proc/self/exe"));
  struct Case {
    const char* link;
    const char* path;
  } cases[] = {
      {"/usr/bin/kelvra-agent", "/usr/bin/kelvra-agent"},
      {"/usr/bin/kelvra-agent (deleted)", "/usr/bin/kelvra-agent"},
      {"/opt/My Apps/kelvra-agent (deleted)", "/opt/My Apps/kelvra-agent"},
      {"/opt/x (deleted)/kelvra-agent", "/opt/x (deleted)/kelvra-agent"},
      {" (deleted)", " (deleted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_path_from_link(c.link), fs::path(c.path)) << c.link;
}

// The entry a build folder's agent left names a program that is gone once the folder is
// deleted; an entry that is on is renewed at every start, now naming the program that runs.
TEST_F(AutostartFixture, AnEntryNamingAProgramThatIsGoneIsRewrittenForTheRunningOne) {
  const fs::path old_program = dir / "build/agent/kelvra-agent";
  fs::create_directories(old_program.parent_path());
  std::ofstream(old_program) << "#!/bin/sh\n";
  ASSERT_TRUE(autostart_login_item(env, old_program)->enable());
  fs::remove_all(dir / "build");

  // GIO (as the session) refuses an entry whose program is gone; the installed one is there.
  ASSERT_EQ(g_desktop_app_info_new_from_filename(entry().c_str()), nullptr);
  const fs::path installed = dir / "usr/bin/kelvra-agent";
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\n";
  fs::permissions(installed, fs::perms::owner_all);
  auto item = autostart_login_item(env, installed);
  ASSERT_EQ(item->is_enabled().value(), true);  // still on: the start renews it
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(read_text(entry()), "[Desktop Entry]\nType=Application\nName=Kelvra\nExec=\"" + installed.string() +
                                    "\" --hidden\nTryExec=" + installed.string() + "\nTerminal=false\n");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  EXPECT_NE(info, nullptr);  // a session starts it again
  if (info != nullptr) g_object_unref(info);
}

// The session starts the entry through the same parser as GIO's: a program path full of
// characters that mean something in an Exec line must still start that program, with the
// single argument "--hidden". ("%" is left out: GIO looks for the program before it expands
// "%%", so it finds no program whose path holds one, however the entry is written.)
TEST_F(AutostartFixture, TheSessionStartsTheAgentAtItsPathWithHidden) {
  const fs::path program = dir / "Kel vra \"agent\" $HOME `x` \\ 'q'; a&b" / "kelvra-agent";
  fs::create_directories(program.parent_path());
  const fs::path seen = dir / "seen";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << seen.string() << ".tmp'\nmv '"
                         << seen.string() << ".tmp' '" << seen.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(autostart_login_item(env, program)->enable());

  // The entry's TryExec names that very program, so the session skips the entry once it is gone.
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, entry().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* try_exec = g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
  EXPECT_EQ(try_exec == nullptr ? std::string("(none)") : std::string(try_exec), program.string());
  g_free(try_exec);
  g_key_file_free(keys);

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
  g_object_unref(info);
  // The launched program may be slow to start on a busy machine: the limit only ends a vain wait.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !fs::exists(seen) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_text(seen), program.string() + "\n--hidden\n");
}

}  // namespace
}  // namespace kelvra_agent::platform
