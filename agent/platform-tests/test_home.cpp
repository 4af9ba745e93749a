// Every test of this program runs with a private home and XDG folders, set before any test
// (and so before GLib reads and keeps them): nothing is written into the real home, and no
// desktop setting of the machine reaches a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_home.hpp"

namespace kelvra_test {

namespace {

// A browser as the user's default for http and https, installed before GIO first lists the
// applications (it keeps that list): it writes its arguments to "browser-seen".
void install_default_browser(const std::filesystem::path& root) {
  const auto program = root / "fake-browser";
  const auto seen = (root / "browser-seen").string();
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen << ".tmp'\nmv '" << seen << ".tmp' '"
                         << seen << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(root / "XDG_DATA_HOME/applications");
  std::ofstream(root / "XDG_DATA_HOME/applications/kelvra-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(root / "XDG_CONFIG_HOME/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=kelvra-test-browser.desktop\n"
         "x-scheme-handler/https=kelvra-test-browser.desktop\n";
}

class PrivateHome final : public testing::Environment {
 public:
  void SetUp() override {
    const auto& root = test_home().path();
    ::setenv("HOME", root.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      auto folder = root / name;
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      ::setenv(name, folder.c_str(), 1);
    }
    ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
    install_default_browser(root);
    ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Until a test names a private bus, no bus of the machine can be reached.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-session-bus").string()).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-system-bus").string()).c_str(), 1);
  }
};

const testing::Environment* const g_private_home = testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace

TempDir& test_home() {
  static TempDir home;
  return home;
}

}  // namespace kelvra_test
