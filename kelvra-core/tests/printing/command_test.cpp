// The spooler command runner against real programs (fake tools are small shell scripts in a
// temporary folder placed first on PATH).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "kelvra/core/printing/cups/command.hpp"
#include "support/cups_rig.hpp"

namespace kelvra_core::printing::cups {
namespace {

using kelvra_test::cups::ScopedEnv;
using kelvra_test::cups::TempDir;
using kelvra_test::cups::write_file;

using kelvra_test::cups::FakeTools;

// Only standard output is returned; the "err" written to standard error is not part of the result.
TEST(RunCupsCommand, ReturnsStandardOutputOfASuccessfulTool) {
  FakeTools tools;
  tools.add("lpfake", "printf 'out'; printf 'err' >&2");
  ScopedEnv path("PATH", tools.path());
  auto out = run_cups_command("lpfake", {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "out");
}

// A non-zero exit and death by a signal both give "<tool> failed" with no cause attached, and the
// output is dropped even when it is useful.
TEST(RunCupsCommand, UnsuccessfulToolGivesProgramFailedNotItsOutput) {
  FakeTools tools;
  tools.add("exits1", "echo 'something useful'; exit 1");
  tools.add("killed", "kill -TERM $$");
  ScopedEnv path("PATH", tools.path());
  for (const char* tool : {"exits1", "killed"}) {
    auto out = run_cups_command(tool, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), std::string(tool) + " failed");
    EXPECT_FALSE(out.error().cause().has_value());
  }
}

// Byte \377 cannot occur in UTF-8, so it becomes U+FFFD (EF BF BD) and the bytes around it are
// kept.
TEST(RunCupsCommand, InvalidUtf8IsReplacedNotAnError) {
  FakeTools tools;
  tools.add("bytes", "printf 'a\\377b'");
  ScopedEnv path("PATH", tools.path());
  auto out = run_cups_command("bytes", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a\xEF\xBF\xBD" "b");
}

// When the program cannot be started, the text is the system message, and ENOENT is kept as the
// cause.
TEST(RunCupsCommand, MissingToolGivesTheSystemErrorText) {
  ScopedEnv path("PATH", "/nonexistent-kelvra");
  auto out = run_cups_command("lpstat", {"-e"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "No such file or directory");
  ASSERT_TRUE(out.error().cause().has_value());
  EXPECT_EQ(out.error().cause()->value(), ENOENT);
}

// This runs the real printf found on PATH, with "%s|" as the format, applied to each remaining
// argument. The output shows each argument arrived as one word: quotes, $(...) and * stay literal,
// and the empty argument adds the final "|".
TEST(RunCupsCommand, EachArgumentIsOneWordWithoutAShell) {
  std::vector<std::string> args{"%s|", "a b", "it's \"q\"", "-x", "$(touch /tmp/kelvra-pwned)", "*", ""};
  auto out = run_cups_command("printf", args);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a b|it's \"q\"|-x|$(touch /tmp/kelvra-pwned)|*||");
}

// LC_ALL, LANG and LC_MESSAGES are forced to C even when unset (LC_MESSAGES is removed first),
// while other variables pass through unchanged.
TEST(RunCupsCommand, ToolsRunInTheCLocaleWithTheRestOfTheEnvironment) {
  ScopedEnv lc_all("LC_ALL", "de_DE.UTF-8");
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv mine("KELVRA_TEST_MARKER", "kept as is");
  auto out = run_cups_command("env", {});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\nLC_ALL=C\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("\nLANG=C\n"), std::string::npos);
  EXPECT_NE(out->find("\nLC_MESSAGES=C\n"), std::string::npos);
  EXPECT_NE(out->find("\nKELVRA_TEST_MARKER=kept as is\n"), std::string::npos);
  EXPECT_EQ(out->find("de_DE"), std::string::npos);
  EXPECT_EQ(out->find("fr_FR"), std::string::npos);
}

// cups_command only configures the command: program, no arguments, the three C locale overrides
// and kCupsCommandLimit as the default limit.
TEST(CupsCommand, IsConfiguredButNotStarted) {
  auto cmd = cups_command("lpstat");
  EXPECT_EQ(cmd.program(), "lpstat");
  EXPECT_TRUE(cmd.arguments().empty());
  const std::vector<std::pair<std::string, std::string>> expected{{"LC_ALL", "C"}, {"LANG", "C"}, {"LC_MESSAGES", "C"}};
  EXPECT_EQ(cmd.env_overrides(), expected);
  EXPECT_EQ(cmd.time_limit(), kCupsCommandLimit);
}

// Whether the process is gone or only waits to be reaped by whoever inherited it (a killed
// process takes a moment to get there).
bool dead(pid_t pid) {
  // Polls for up to 120 s. A /proc stat file that cannot be read means the process is gone.
  // Otherwise the state letter sits two characters after the last ')', because the command name in
  // parentheses may itself contain ')', and 'Z' marks a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The tool starts `sleep 1000` in the background, records its pid and then its own, and waits.
// Each of the three ways of running it must return command_timed_out within 120 s, and both
// processes must die, so the kill has to reach what the tool started as well.
TEST(Command, AToolStuckPastItsTimeLimitIsKilledWithEverythingItStarted) {
  // A frozen scheduler: the tool and a helper it started wait for ever, holding the pipes.
  TempDir dir;
  FakeTools tools;
  const auto pids = dir.path() / "pids";
  tools.add("stuck", "sleep 1000 & echo $! >'" + pids.string() + "'; echo $$ >>'" + pids.string() + "'; wait");
  ScopedEnv path("PATH", tools.path());
  constexpr std::chrono::milliseconds kShort{5000};  // long enough for the tool to note its ids, also under load

  auto read_pids = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  struct Case {
    const char* how;
    std::function<std::error_code()> run;
  } cases[] = {
      {"output", [&] { return cups_command("stuck").time_limit(kShort).output().error(); }},
      {"status", [&] { return cups_command("stuck").time_limit(kShort).status().error(); }},
      {"stdin",
       [&] {
         auto child = cups_command("stuck").time_limit(kShort).spawn_with_stdin();
         if (!child) return child.error();
         return child->wait().error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Removing the pid file makes each case read only the two ids it wrote itself.
    std::filesystem::remove(pids);
    const auto start = std::chrono::steady_clock::now();
    const std::error_code error = c.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(error, command_timed_out());
    const auto started = read_pids();
    ASSERT_EQ(started.size(), 2u);
    for (pid_t p : started) EXPECT_TRUE(dead(p)) << p;
  }
  // The timeout text names the program, while a system error gives only the system message.
  EXPECT_EQ(command_failure("lpstat", command_timed_out()).text(), "lpstat did not finish in time");
  EXPECT_EQ(command_failure("cancel", std::error_code(ENOENT, std::system_category())).text(),
            "No such file or directory");

  // A tool that ends in time is not touched.
  auto quick = cups_command("sh").arg("-c").arg("echo ok").time_limit(std::chrono::seconds(20)).output();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "ok\n");
}

// 300000 bytes on each stream is more than a pipe holds. The test passes only if both streams are
// drained together, since the tool blocks on standard error until it is read.
TEST(Command, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe holds on each stream at once.
  FakeTools tools;
  tools.add("chatty", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  ScopedEnv path("PATH", tools.path());
  auto out = cups_command("chatty").output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), 300000u);
  EXPECT_EQ(out->err.size(), 300000u);
  EXPECT_TRUE(out->status.success());
}

// cat ends at once with no output, so the child's standard input is empty rather than inherited
// from the test.
TEST(Command, StandardInputIsEmpty) {
  auto out = cups_command("cat").output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "");
}

TEST(Command, WritesToTheStandardInputOfAChild) {
  TempDir dir;
  const auto file = dir.path() / "got";
  // With sh -c, the argument after the script becomes "$0", so the file path reaches cat's
  // redirection as one word.
  auto child = cups_command("sh").arg("-c").arg("cat > \"$0\"").arg(file.string()).spawn_with_stdin();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_all(std::string("\r\n~JA\r\n")));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The bytes arrive unchanged, carriage returns included.
  EXPECT_EQ(kelvra_test::cups::read_file(file), "\r\n~JA\r\n");
}

// The write reports EPIPE instead of a SIGPIPE ending the test process.
TEST(Command, WritingToAChildThatEndedIsAnErrorNotASignal) {
  auto child = cups_command("true").spawn_with_stdin();
  ASSERT_TRUE(child);
  // More than a pipe buffers: the write blocks until `true` has gone, then fails.
  auto written = child->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), EPIPE);
}

}  // namespace
}  // namespace kelvra_core::printing::cups
