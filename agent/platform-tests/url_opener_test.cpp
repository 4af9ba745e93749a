#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kelvra/agent/platform/desktop.hpp"
#include "test_home.hpp"
#include "text_file.hpp"

namespace kelvra_agent::platform {
namespace {

namespace fs = std::filesystem;

using kelvra_test::read_text;

// The test home's default browser (test_home.cpp) writes the arguments it was started with.
struct DefaultBrowser : testing::Test {
  fs::path seen = kelvra_test::test_home().path() / "browser-seen";

  DefaultBrowser() { fs::remove(seen); }

  std::string browser_arguments() {
    // The launched program may be slow to start on a busy machine: the limit only ends a vain wait.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !fs::exists(seen) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_text(seen);
  }
};

TEST_F(DefaultBrowser, GetsTheAddressAsOneArgumentUnchanged) {
  const std::string url = "https://kelvra.example/download?os=linux&v=0.2.3;x=$(id)'\"#top";
  ASSERT_TRUE(default_url_opener()->open(url));
  EXPECT_EQ(browser_arguments(), url + "\n");
}

TEST_F(DefaultBrowser, AnAddressNoApplicationTakesIsAnErrorText) {
  auto opened = default_url_opener()->open("kelvra-test-nothing:open");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());

  opened = default_url_opener()->open(std::string_view("https://a.example/\0evil", 23));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "invalid url");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
}  // namespace kelvra_agent::platform
