#include <gtest/gtest.h>

#include <fstream>

#include "kelvra/agent/shell/view_module.hpp"
#include "kelvra/core/util/build_config.hpp"
#include "temp_dir.hpp"

namespace kelvra_agent::shell {
namespace {

namespace fs = std::filesystem;
using kelvra_test::TempDir;

// Gives the path a real, non-empty file, since the search takes a folder of the module's name for
// no module.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "module";
}

// Real folders: a build folder keeps the module beside the program, an installed tree in its
// library folder, wherever the tree was put.
TEST(ViewModule, LookedForBesideTheProgramThenInTheInstalledLibraryFolder) {
  // Relative to the program's folder: for usr/bin/kelvra-agent this gives
  // usr/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so.
  const std::string installed = "../lib/x86_64-linux-gnu/kelvra-agent";
  struct Case {
    const char* name;
    const char* program;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    const char* found;  // nullptr: not found
  } cases[] = {
      {"build folder", "build/agent/kelvra-agent", {"build/agent/kelvra-agent-view.so"}, {},
       "build/agent/kelvra-agent-view.so"},
      {"installed", "usr/bin/kelvra-agent", {"usr/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"}, {},
       "usr/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"},
      {"installed tree moved", "somewhere/else/bin/kelvra-agent",
       {"somewhere/else/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"}, {},
       "somewhere/else/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"},
      {"both: beside wins", "opt/bin/kelvra-agent",
       {"opt/bin/kelvra-agent-view.so", "opt/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"}, {},
       "opt/bin/kelvra-agent-view.so"},
      {"a folder of that name is no module", "opt/bin/kelvra-agent",
       {"opt/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"}, {"opt/bin/kelvra-agent-view.so"},
       "opt/lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"},
      {"copied without it", "home/user/kelvra-agent", {}, {}, nullptr},
  };
  // Each case has a fresh folder, so files left by one row cannot satisfy another.
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* file : c.files) touch(dir / file);
    for (const char* folder : c.folders) fs::create_directories(dir / folder);
    const fs::path program = dir / c.program;
    auto search = find_view_module(program, installed);
    // Both candidates are listed even when the first one matched, as in the "both: beside wins"
    // row.
    ASSERT_EQ(search.tried.size(), 2u) << c.name;
    EXPECT_EQ(search.tried[0], program.parent_path() / "kelvra-agent-view.so") << c.name;
    EXPECT_EQ(search.tried[1],
              (program.parent_path().parent_path() / "lib/x86_64-linux-gnu/kelvra-agent/kelvra-agent-view.so"))
        << c.name;
    // No match means neither candidate exists as a regular file.
    if (c.found == nullptr) {
      EXPECT_FALSE(search.found) << c.name;
    } else {
      ASSERT_TRUE(search.found) << c.name;
      EXPECT_EQ(*search.found, dir / c.found) << c.name;
    }
  }
  // Without the program's own path there is nowhere to look.
  EXPECT_TRUE(find_view_module(fs::path(), installed).tried.empty());
}

// The stand-ins are built beside this test program, in shell-tests/.
fs::path stand_in(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / "shell-tests" / name; }

TEST(ViewModule, OnlyAModuleOfThisVersionIsLoaded) {
  const std::string version = kelvra_core::util::build::kAgentVersion;
  auto loaded = load_view_module(stand_in("kelvra-test-view-current.so"), version);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)(nullptr, false, {}), nullptr);  // the stand-in's entry point

  TempDir dir;
  // Carries the module's file name but is not a library, so loading must fail with an error rather
  // than a version check.
  std::ofstream(dir / "kelvra-agent-view.so") << "not a library";
  struct Case {
    fs::path path;
    // An empty text matches any error, since find("") returns 0, so those rows check only that the
    // path is named.
    std::string says;
  } cases[] = {
      {stand_in("kelvra-test-view-older.so"), "made for version 0.0.1, this agent is " + version},
      {stand_in("kelvra-test-view-unversioned.so"), "not a view module of this agent (no kelvra_page_view_version)"},
      {dir / "kelvra-agent-view.so", ""},
      {dir / "missing" / "kelvra-agent-view.so", ""},
  };
  for (const auto& c : cases) {
    auto refused = load_view_module(c.path, version);
    ASSERT_FALSE(refused) << c.path;
    // Every refusal must name the path it tried.
    EXPECT_NE(refused.error().find(c.path.string()), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find(c.says), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace kelvra_agent::shell
