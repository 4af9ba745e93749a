/*
 * Tests write_atomic and its helpers: the temporary name derived from the target, replacement by
 * rename with no leftover file, modes for private and shared files, refusing to follow a link at
 * the temporary path, failures that keep the old content, and how a folder flush that fails after
 * the rename is reported. The functions return an error code that is true on failure, so
 * ASSERT_FALSE marks a success. The detailed form returns a result carrying folder_not_flushed
 * instead of logging.
 */
#include "kelvra/core/util/write_atomic.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "kelvra/core/util/read_file.hpp"

namespace kelvra_core::util {
namespace {

// Masks to the permission bits only, so comparisons ignore the file-type bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(WriteAtomic, TemporaryNameReplacesTheExtension) {
  // Only the last extension is swapped for .tmp. A name with no extension, or with only a leading
  // dot, gets .tmp appended, and a dot in a folder name is ignored.
  struct Case {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/d/accounts.json", "/d/accounts.tmp"},
      {"/d/journal-ab.json", "/d/journal-ab.tmp"},
      {"/d/.device_token-ab", "/d/.device_token-ab.tmp"},
      {"/d/data", "/d/data.tmp"},
      {"/d/archive.tar.gz", "/d/archive.tar.tmp"},
      {"/d.x/name", "/d.x/name.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target), c.temp) << c.target;
}

TEST(WriteAtomic, ReplacesContentAndLeavesNoTemporaryFile) {
  kelvra_test::TempDir dir;
  auto target = dir / "accounts.json";
  ASSERT_FALSE(write_atomic(target, "first"));
  // The second, longer write must fully replace the first.
  ASSERT_FALSE(write_atomic(target, "second, longer"));
  EXPECT_EQ(*read_file(target), "second, longer");
  // For accounts.json the temporary name is accounts.tmp.
  EXPECT_FALSE(std::filesystem::exists(dir / "accounts.tmp"));
}

TEST(WriteAtomic, PrivateFilesAreOwnerOnlyEvenOverAWideLeftoverTemporary) {
  kelvra_test::TempDir dir;
  auto target = dir / "journal-ab.json";
  {
    // A temporary file left behind by an earlier run, readable by everyone.
    FILE* f = std::fopen((dir / "journal-ab.tmp").c_str(), "w");
    // The leftover is set to 0644 after creation, so the umask cannot narrow it.
    std::fclose(f);
    ::chmod((dir / "journal-ab.tmp").c_str(), 0644);
  }
  // A private write must end at 0600 even though the temporary already existed with wider bits.
  ASSERT_FALSE(write_atomic(target, "{}", FileAccess::Private));
  EXPECT_EQ(mode_of(target), 0600u);

  // With umask 022 a shared write comes out 0644, so shared files follow the umask rather than the
  // private 0600.
  mode_t old = ::umask(022);
  ASSERT_FALSE(write_atomic(dir / "shared.json", "{}"));
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "shared.json"), 0644u);
}

TEST(WriteAtomic, NeverWritesThroughALinkAtTheTemporaryPath) {
  kelvra_test::TempDir dir;
  auto target = dir / "accounts.json";
  auto victim = dir / "elsewhere";
  ASSERT_FALSE(write_atomic(victim, "keep me"));
  ASSERT_FALSE(write_atomic(target, "old"));
  // accounts.tmp now points at victim; a write that followed the link would overwrite "keep me".
  std::filesystem::create_symlink(victim, dir / "accounts.tmp");
  // true means an error code came back: the write fails rather than follow the link, and the
  // target keeps "old".
  EXPECT_TRUE(write_atomic(target, "new", FileAccess::Private));
  EXPECT_EQ(*read_file(victim), "keep me");
  EXPECT_EQ(*read_file(target), "old");
}

TEST(WriteAtomic, WorksInTheCurrentFolder) {
  kelvra_test::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto ec = write_atomic("plain.json", "x");  // no folder part: the current one is flushed
  // The working folder is restored before any assertion, so a failing check cannot strand later
  // tests in the temporary folder.
  std::filesystem::current_path(old);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(*read_file(dir / "plain.json"), "x");
}

TEST(WriteAtomic, FailedWriteKeepsTheOldContent) {
  if (::geteuid() == 0) {
    // Root ignores folder permissions; make the temporary path unusable instead.
    kelvra_test::TempDir dir;
    auto target = dir / "accounts.json";
    ASSERT_FALSE(write_atomic(target, "old"));
    // A folder at the temporary path cannot be opened as the temporary file, so nothing reaches
    // the target.
    std::filesystem::create_directory(dir / "accounts.tmp");
    EXPECT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(*read_file(target), "old");
    return;
  }
  kelvra_test::TempDir dir;
  auto target = dir / "accounts.json";
  ASSERT_FALSE(write_atomic(target, "old"));
  ::chmod(dir.path().c_str(), 0500);
  auto ec = write_atomic(target, "new");
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
  EXPECT_EQ(*read_file(target), "old");
}

// The folder flush after the rename, replaced for one test: counts its calls and answers
// what the test says.
struct FolderFlushStub {
  static inline int calls = 0;
  static inline std::filesystem::path last_folder;
  static inline std::error_code answer;
  // A static function, so that its address can be passed to replace_folder_flush_for_tests; for
  // the same reason the state it reports lives in static members.
  static std::error_code flush(const std::filesystem::path& folder) {
    ++calls;
    last_folder = folder;
    return answer;
  }

  // Installs the stub and keeps the previous one, which the destructor puts back; the statics are
  // reset for each use.
  explicit FolderFlushStub(std::error_code a) : previous(replace_folder_flush_for_tests(&flush)) {
    calls = 0;
    last_folder.clear();
    answer = a;
  }
  ~FolderFlushStub() { replace_folder_flush_for_tests(previous); }
  FolderFlush previous;
};

TEST(WriteAtomic, OnceRenamedTheWriteIsDoneWhateverTheFolderFlushSays) {
  const std::error_code eio = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* name;
    bool target_is_a_folder;  // the rename cannot replace it
    std::error_code folder_flush;
    bool failed;
    std::error_code folder_not_flushed;
    size_t warnings;
  } cases[] = {
      {"all flushed", false, {}, false, {}, 0},
      {"folder flush fails", false, eio, false, eio, 1},
      {"rename fails", true, {}, true, {}, 0},
  };
  // A flush error after a successful rename still counts as written: write_atomic returns no error
  // and logs one warning, while the detailed form returns the code instead of logging.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvra_test::TempDir dir;
    const auto target = dir / "accounts.json";
    if (c.target_is_a_folder) {
      // Given a child entry, so the target is a non-empty folder.
      std::filesystem::create_directories(target / "inside");
    } else {
      ASSERT_FALSE(write_atomic(target, "old"));
    }

    FolderFlushStub stub(c.folder_flush);
    log::Capture logs;
    auto ec = write_atomic(target, "new");
    EXPECT_EQ(static_cast<bool>(ec), c.failed) << ec.message();
    EXPECT_EQ(logs.count(log::Level::Warn, "kelvra_core::util", "not flushed"), c.warnings);
    if (!c.failed) {
      EXPECT_EQ(*read_file(target), "new");
      EXPECT_EQ(FolderFlushStub::calls, 1);
      // The folder flushed is the target's parent, which is the temporary folder itself.
      EXPECT_EQ(FolderFlushStub::last_folder, dir.path());
    } else {
      EXPECT_EQ(FolderFlushStub::calls, 0);  // nothing was renamed, so nothing to flush
    }

    // The detailed form tells "written" from "written, folder not flushed", and logs nothing.
    log::Capture quiet;
    auto written = write_atomic_detailed(target, "newer");
    ASSERT_EQ(written.ok(), !c.failed);
    // written converts to true on success, and its value carries the flush error, if any.
    if (written) {
      EXPECT_EQ(written->folder_not_flushed, c.folder_not_flushed);
    }
    EXPECT_EQ(quiet.count(log::Level::Warn, "kelvra_core::util"), 0u);
  }
}

TEST(WriteAtomic, MissingFolderIsAnError) {
  kelvra_test::TempDir dir;
  EXPECT_EQ(write_atomic(dir / "no" / "such.json", "x"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kelvra_core::util
