// The steps of cancel_job, with stand-in tools that record how they were called and pauses
// that only count (virtual time): the paths the real spooler rarely takes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "support/cups_rig.hpp"
#include "log_capture.hpp"

namespace kelvra_core::printing::cups {
namespace {

using kelvra_test::cups::FakeTools;
using kelvra_test::cups::read_file;
using kelvra_test::cups::ScopedEnv;
namespace log = util::log;

// A tool that records "name [arg] [arg]..." and then runs `then`.
std::string recording(const std::filesystem::path& log_file, const std::string& then) {
  // The logged line is the tool name followed by each argument in brackets. `then` follows on a
  // new line, so it runs with the same arguments after the log entry is written.
  return "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>'" +
         log_file.string() + "'\n" + then;
}

// lpstat that lists job q-5 for its first `n` calls.
std::string lpstat_listing_for(const std::filesystem::path& dir, int n) {
  // The counter file lives in the tools' directory, so it persists across the calls of one case.
  // Each call increments it and lists q-5 only while the count is at most n. For example, with n =
  // 2, calls 1 and 2 list the job and call 3 does not: three lpstat runs and two pauses.
  const auto counter = (dir / "lpstat.count").string();
  return "c=0; [ -f '" + counter + "' ] && read -r c <'" + counter + "'; c=$((c + 1)); echo $c >'" + counter +
         "'\n[ $c -le " + std::to_string(n) + " ] && echo 'q-5                     root  1024   Wed Dec 16 10:07:11 2026'\nexit 0";
}

// `pauses` is how many times the sleep hook must be called, each with 500 ms. `warnings` are the
// expected Warn messages in order.
struct Case {
  const char* what;
  std::map<std::string, std::string> tools;  // name -> body after recording; "" leaves the tool out
  std::vector<std::string> calls;
  std::size_t pauses;
  std::vector<std::string> warnings;
  std::string error;  // empty: success
};

// The expected calls give the sequence. First comes cancel <queue>-<id>; a refusal ends everything
// with "cancel failed". Next, lpoptions -p reads the queue's options, and then up to six lpstat
// checks follow. If the job is still listed, cancel -x and one more check run, with seven pauses
// on that path. If it is still listed after that, the device-uri is read again and set back with
// lpadmin -p q -v <uri> -E, and lpadmin's exit 3 is not an error.
TEST(CancelJobSequence, Table) {
  // Only the cases with URIs naming zebra send or attempt a reset job. This usb URI triggers none.
  const std::string uri = "echo 'copies=1 device-uri=usb://HP/LaserJet?serial=1 printer-state=3'";
  // The six checks run between the first cancel and cancel -x when the job never leaves.
  const std::vector<std::string> six_checks(6, "lpstat [-o] [q]");
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A failing lpoptions is reported twice because the reset and the clean-up each read the options
  // on their own. Neither warning turns the result into an error, and neither does a missing
  // lpadmin or lp.
  const Case cases[] = {
      {"gone at the first check",
       {{"cancel", "exit 0"}, {"lpoptions", uri}, {"lpstat", "LISTED0"}},
       {"cancel [q-5]", "lpoptions [-p] [q]", "lpstat [-o] [q]"},
       0,
       {},
       ""},
      {"gone at the third check",
       {{"cancel", "exit 0"}, {"lpoptions", uri}, {"lpstat", "LISTED2"}},
       {"cancel [q-5]", "lpoptions [-p] [q]", "lpstat [-o] [q]", "lpstat [-o] [q]", "lpstat [-o] [q]"},
       2,
       {},
       ""},
      {"gone after cancel -x",
       {{"cancel", "exit 0"}, {"lpoptions", uri}, {"lpstat", "LISTED6"}},
       concat(concat({"cancel [q-5]", "lpoptions [-p] [q]"}, six_checks), {"cancel [-x] [q-5]", "lpstat [-o] [q]"}),
       7,
       {},
       ""},
      {"stuck: the queue's device is set again",
       {{"cancel", "exit 0"}, {"lpoptions", uri}, {"lpstat", "LISTED99"}, {"lpadmin", "exit 3"}},
       concat(concat({"cancel [q-5]", "lpoptions [-p] [q]"}, six_checks),
              {"cancel [-x] [q-5]", "lpstat [-o] [q]", "lpoptions [-p] [q]",
               "lpadmin [-p] [q] [-v] [usb://HP/LaserJet?serial=1] [-E]"}),
       7,
       {},
       ""},
      {"stuck without a device address: nothing to clean",
       {{"cancel", "exit 0"}, {"lpoptions", "echo 'copies=1'"}, {"lpstat", "LISTED99"}},
       concat(concat({"cancel [q-5]", "lpoptions [-p] [q]"}, six_checks),
              {"cancel [-x] [q-5]", "lpstat [-o] [q]", "lpoptions [-p] [q]"}),
       7,
       {},
       ""},
      {"lpoptions failing: two warnings, still success",
       {{"cancel", "exit 0"}, {"lpoptions", "exit 1"}, {"lpstat", "LISTED99"}},
       concat(concat({"cancel [q-5]", "lpoptions [-p] [q]"}, six_checks),
              {"cancel [-x] [q-5]", "lpstat [-o] [q]", "lpoptions [-p] [q]"}),
       7,
       {"label printer reset after cancel failed: lpoptions failed",
        "queue clean-up after cancel failed: lpoptions failed"},
       ""},
      {"lpadmin missing",
       {{"cancel", "exit 0"}, {"lpoptions", uri}, {"lpstat", "LISTED99"}},
       concat(concat({"cancel [q-5]", "lpoptions [-p] [q]"}, six_checks),
              {"cancel [-x] [q-5]", "lpstat [-o] [q]", "lpoptions [-p] [q]"}),
       7,
       {"queue clean-up after cancel failed: No such file or directory"},
       ""},
      {"lpstat failing counts as gone",
       {{"cancel", "exit 0"}, {"lpoptions", uri}, {"lpstat", "exit 1"}},
       {"cancel [q-5]", "lpoptions [-p] [q]", "lpstat [-o] [q]"},
       0,
       {},
       ""},
      {"label printer: the reset job gets the bytes on its standard input",
       {{"cancel", "exit 0"}, {"lpoptions", "echo 'device-uri=usb://Zebra%20Technologies/ZTC%20GK420d?zpl=1'"},
        {"lpstat", "LISTED0"}, {"lp", "/bin/cat >>\"${0%/*}/lp.stdin\""}},
       {"cancel [q-5]", "lpoptions [-p] [q]", "lp [-d] [q] [-o] [raw] [-t] [Kelvra reset]", "lpstat [-o] [q]"},
       0,
       {},
       ""},
      {"label printer without lp",
       {{"cancel", "exit 0"}, {"lpoptions", "echo 'device-uri=socket://zebra.local'"}, {"lpstat", "LISTED0"}},
       {"cancel [q-5]", "lpoptions [-p] [q]", "lpstat [-o] [q]"},
       0,
       {"label printer reset after cancel failed: lp could not be started"},
       ""},
      {"cancel refused: nothing else runs",
       {{"cancel", "exit 1"}, {"lpoptions", uri}, {"lpstat", "LISTED99"}},
       {"cancel [q-5]"},
       0,
       {},
       "cancel failed"},
      {"cancel missing", {{"lpoptions", uri}, {"lpstat", "LISTED99"}}, {}, 0, {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    const auto log_file = tools.dir() / "calls";
    for (const auto& [name, body] : c.tools) {
      std::string script = body;
      // A "LISTEDn" body becomes the counting lpstat. substr(6) skips "LISTED", so "LISTED99"
      // keeps the job listed for every check.
      if (script.rfind("LISTED", 0) == 0) script = lpstat_listing_for(tools.dir(), std::stoi(script.substr(6)));
      tools.add(name, recording(log_file, script));
    }
    std::vector<std::chrono::milliseconds> pauses;
    CupsSettings settings;
    // The sleep hook records durations instead of waiting, so the seven-pause paths run at once.
    settings.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    CupsBackend backend(settings);

    log::Capture capture;
    // Starts as success so that it can be assigned inside the PATH scope below.
    util::Result<util::Unit, PrintError> result = util::Unit{};
    {
      // Only the stand-ins can be found.
      ScopedEnv path("PATH", tools.dir().string());
      // Only the fake tools are on PATH, so a tool left out of a case fails to start with "No such
      // file or directory". PATH is restored when the scope closes, before the checks.
      result = backend.cancel_job("q", "5");
    }
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
    std::vector<std::string> calls;
    std::istringstream lines(read_file(log_file));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses.size(), c.pauses);
    for (auto d : pauses) EXPECT_EQ(d, std::chrono::milliseconds(500));
    std::vector<std::string> warnings;
    // Only Warn events from the cups target count, and any other event is ignored.
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::Warn && e.target == "kelvra_core::printing::cups") warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    if (c.tools.count("lp") != 0) {
      EXPECT_EQ(read_file(tools.dir() / "lp.stdin"), "\r\n~JA\r\n");
    }
  }
}

}  // namespace
}  // namespace kelvra_core::printing::cups
