/*
 * Checks the agent's start-up steps against real files and processes: a data-folder lock that a
 * second process cannot take, a spool clean-up that deletes loose files but leaves folders, a
 * one-off journal move that never overwrites, and login-item set-up that enables autostart on the
 * first start and records that in a marker file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kelvra/agent/main/setup_steps.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "temp_dir.hpp"
#include "text_file.hpp"

namespace kelvra_agent::main {
namespace {

namespace fs = std::filesystem;
using kelvra_core::util::Err;
using kelvra_core::util::Unit;

using kelvra_test::write_file;

TEST(InstanceLock, ASecondHolderOfTheDataFolderIsRefused) {
  kelvra_test::TempDir dir;
  ASSERT_TRUE(hold_instance_lock(dir.path()));
  // Another process (another agent) cannot take it while this one lives.
  pid_t child = fork();
  // The child exits with 0 if it got the lock and 3 if refused. _exit skips atexit handlers and
  // stream flushes, so the child does not run the parent's test teardown.
  if (child == 0) _exit(hold_instance_lock(dir.path()) ? 0 : 3);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // A folder that does not exist cannot be locked, and the error text says the open failed.
  auto again = hold_instance_lock(dir / "missing");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("cannot open"), std::string::npos);
}

TEST(SpoolCleanUp, RemovesLeftoverFilesAndKeepsFolders) {
  kelvra_test::TempDir dir;
  write_file(dir / "leftover.pdf", "x");
  fs::create_directory(dir / "account-tmp");
  write_file(dir / "account-tmp" / "job.pdf", "x");
  fs::create_symlink(dir / "account-tmp" / "job.pdf", dir / "link-to-file");
  clean_spool_folder(dir.path());
  EXPECT_FALSE(fs::exists(dir / "leftover.pdf"));
  // Only top-level entries are removed; a file inside a subfolder survives.
  EXPECT_TRUE(fs::exists(dir / "account-tmp" / "job.pdf"));
  // A link to a regular file counts as one (the link goes, its target stays).
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-file")));
  clean_spool_folder(dir / "missing");  // no error
}

TEST(JournalMigration, MovesOnlyWhenTheNewFileIsMissing) {
  kelvra_test::TempDir dir;
  write_file(dir / "journal.json", "old");
  write_file(dir / "existing.json", "new");
  // The target already exists, so the old journal stays where it is and the target keeps its own
  // text.
  migrate_single_journal(dir.path(), dir / "existing.json");
  EXPECT_TRUE(fs::exists(dir / "journal.json"));
  EXPECT_EQ(*kelvra_core::util::read_file(dir / "existing.json"), "new");
  migrate_single_journal(dir.path(), dir / "journal-c1.json");
  EXPECT_FALSE(fs::exists(dir / "journal.json"));
  EXPECT_EQ(*kelvra_core::util::read_file(dir / "journal-c1.json"), "old");
}

// Counts enable calls and answers is_enabled with whatever answer is set, an error included.
struct RecordingLoginItem : platform::LoginItem {
  kelvra_core::util::Result<bool, std::string> answer = false;
  int enables = 0;
  kelvra_core::util::Status<std::string> enable() override {
    ++enables;
    return Unit{};
  }
  kelvra_core::util::Status<std::string> disable() override { return Unit{}; }
  kelvra_core::util::Result<bool, std::string> is_enabled() override { return answer; }
};

TEST(LoginItemAtStart, FirstStartEnablesLaterStartsRenewOnlyWhatIsOn) {
  kelvra_test::TempDir dir;
  RecordingLoginItem item;
  // No marker file yet, so this is the first start: enable runs once and the marker gets "1".
  initialise_login_item(item, dir.path());
  EXPECT_EQ(item.enables, 1);
  EXPECT_EQ(*kelvra_core::util::read_file(dir / "autostart_initialised"), "1");
  item.answer = false;  // the user switched it off
  initialise_login_item(item, dir.path());
  EXPECT_EQ(item.enables, 1);
  // An error from is_enabled is treated like off, so enable is not called again.
  item.answer = Err(std::string("no answer"));
  initialise_login_item(item, dir.path());
  EXPECT_EQ(item.enables, 1);
  // Only a true answer renews the entry, which takes the count to 2.
  item.answer = true;
  initialise_login_item(item, dir.path());
  EXPECT_EQ(item.enables, 2);
}

}  // namespace
}  // namespace kelvra_agent::main
