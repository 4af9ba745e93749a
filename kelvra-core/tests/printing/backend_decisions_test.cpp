// CupsBackend's choices between IPP and the tools, with a crafted IPP server and stand-in
// tools that record their calls.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/printing/cups/jobs.hpp"
#include "support/crafted_server.hpp"
#include "support/cups_rig.hpp"
#include "support/ipp_builder.hpp"
#include "log_capture.hpp"

namespace kelvra_core::printing::cups {
namespace {

using kelvra_test::cups::CraftedServer;
using kelvra_test::cups::FakeTools;
using kelvra_test::cups::http_ok;
using kelvra_test::cups::IppReply;
using kelvra_test::cups::read_file;
using kelvra_test::cups::ScopedEnv;
namespace log = util::log;

// Wraps FakeTools so that every fake tool first appends one line describing its call to a shared
// log and then runs its own body. calls() reads the lines back in the order the tools ran, so
// tests can compare whole invocation sequences.
class Recorded {
 public:
  // The log sits inside the tools' directory, so it needs tools_ built first, which the member
  // order (tools_ before log_) provides.
  Recorded() : log_(tools_.dir() / "calls") {}
  // A stand-in that records "name [arg]..." and then runs `then`.
  void add(const std::string& name, const std::string& then) {
    tools_.add(name, "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>'" +
                         log_.string() + "'\n" + then);
  }
  // One entry per logged line, so the entries match the tool runs one to one.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::string path() const { return tools_.dir().string(); }

 private:
  FakeTools tools_;
  std::filesystem::path log_;
};

// Points the IPP port at the crafted server and replaces the sleep with a no-op, so the backend's
// pauses take no real time.
CupsBackend backend_on(const CraftedServer& server) {
  CupsSettings s;
  s.ipp.port = server.port();
  s.sleep = [](std::chrono::milliseconds) {};
  return CupsBackend(s);
}

// Each case serves one reply. Completed and not-found answers over IPP settle the state without
// running lpstat. The forbidden status, an HTTP 500 and a two-byte body all fall back to `lpstat
// -W not-completed -o <queue>`, and a listing for the job then means Pending.
TEST(QueryJobStateDecisions, Table) {
  // The listed job name is the queue name and the job id joined by a dash, "my queue-12", with the
  // space in the queue name kept.
  const std::string listing = "echo 'my queue-12              root  1024   Wed Dec 16 10:07:11 2026'";
  const std::vector<std::string> fallback{"lpstat [-W] [not-completed] [-o] [my queue]"};
  // `calls` is the exact log expected from lpstat, and it is empty where lpstat must not run at
  // all.
  struct Case {
    const char* what;
    std::string reply;
    std::string lpstat;  // body of the stand-in
    JobState state;
    std::vector<std::string> calls;
  } cases[] = {
      {"completed over IPP", http_ok(IppReply(0).group(0x02).enumeration("job-state", 9).end().bytes()), listing,
       JobState::Completed{}, {}},
      {"not found over IPP", http_ok(IppReply(0x0406).group(0x01).end().bytes()), listing, JobState::NotFound{}, {}},
      {"forbidden: lpstat lists it", http_ok(IppReply(0x0401).end().bytes()), listing, JobState::Pending{}, fallback},
      {"HTTP error: lpstat lists it", "HTTP/1.1 500 Internal\r\n\r\n", listing, JobState::Pending{}, fallback},
      {"bad reply: lpstat does not list it", http_ok("\x01\x01"), "echo 'my queue-120 root'", JobState::NotFound{},
       fallback},
      {"bad reply: lpstat fails", http_ok("\x01\x01"), "exit 1", JobState::NotFound{}, fallback},
  };
  // The case with "my queue-120" comes out NotFound, so a listing must match the whole job name,
  // not only a prefix. An lpstat that exits 1 also gives NotFound rather than an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorded tools;
    tools.add("lpstat", c.lpstat);
    CraftedServer server({c.reply});
    auto b = backend_on(server);
    ScopedEnv path("PATH", tools.path());
    auto s = b.query_job_state("my queue", "12");
    // Every case yields a state, never an error, even when both IPP and lpstat fail.
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.state) << describe(*s);
    EXPECT_EQ(tools.calls(), c.calls);
    const auto requests = server.requests();
    // The server holds one reply, and exactly one request arrives per case before any fallback.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.substr(0, 21), "POST /jobs HTTP/1.1\r\n");
    // The body after the blank header line must equal get_job_attributes_request("my queue", 12),
    // so the text id "12" is turned into the number 12 first.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), get_job_attributes_request("my queue", 12));
  }
}

// "12a" is not all digits, so it is rejected as "bad job id" before any request or tool call.
TEST(QueryJobStateDecisions, BadJobIdRunsNothing) {
  Recorded tools;
  tools.add("lpstat", "exit 0");
  CraftedServer server({http_ok(IppReply(0).end().bytes())});
  auto b = backend_on(server);
  ScopedEnv path("PATH", tools.path());
  auto s = b.query_job_state("q", "12a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "bad job id");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(tools.calls().empty());
}

// Two replies are queued. The error status of the second one appears in the warning as the
// CUPS-Get-Printers status and sends listing to the tools.
TEST(ListPrintersDecisions, IppErrorStatusFallsBackWithOneWarning) {
  Recorded tools;
  // lpstat -e prints "a\r\n  \n b \n". The expected names "a" and "b" show that carriage returns
  // and surrounding spaces are trimmed and that the blank line is dropped. The -d output makes b
  // the default.
  tools.add("lpstat", "case \"$1\" in -e) printf 'a\\r\\n  \\n b \\n' ;; -d) echo 'system default destination: b' ;; esac");
  // Expected results: a keeps an empty model and make, and state 4 with offline-report gives
  // Offline. b gets make "Acme" from its model. State 5 with jobs refused gives Stopped, and
  // media-jam-error and fuser-error become the paper_jam and error alerts, both of Error severity.
  tools.add("lpoptions",
            "[ \"$2\" = a ] && echo \"printer-make-and-model='' printer-state=4 printer-state-reasons=offline-report\"\n"
            "[ \"$2\" = b ] && echo \"printer-make-and-model='Acme Label 2' printer-state=5 "
            "printer-state-reasons=media-jam-error,fuser-error printer-is-accepting-jobs=false\"\nexit 0");
  CraftedServer server({http_ok(IppReply(0).end().bytes()), http_ok(IppReply(0x0401).end().bytes())});
  auto b = backend_on(server);
  log::Capture capture;
  ScopedEnv path("PATH", tools.path());
  auto list = b.list_printers();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(capture.count(log::Level::Warn, "kelvra_core::printing::cups",
                          "IPP query failed (CUPS-Get-Printers status 0x401); falling back to lpstat"),
            1u);
  // The warning is the only log event, so a successful fallback logs nothing more.
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"lpstat [-e]", "lpstat [-d]", "lpoptions [-p] [a]",
                                                      "lpoptions [-p] [b]"}));
  ASSERT_EQ(list->size(), 2u);
  Printer a;
  a.name = "a";
  a.model = "";
  a.state = PrinterState::Offline;
  EXPECT_EQ((*list)[0], a);
  Printer b2;
  b2.name = "b";
  b2.model = "Acme Label 2";
  b2.make = "Acme";
  b2.is_default = true;
  b2.state = PrinterState::Stopped;
  b2.alerts = {{"paper_jam", AlertSeverity::Error}, {"error", AlertSeverity::Error}};
  EXPECT_EQ((*list)[1], b2);
}

// Both replies are empty strings, so the warning reads "bad HTTP response". lpoptions prints a
// state but exits 2, so its whole output is dropped and the state stays Unknown. "no system
// default destination" leaves is_default false.
TEST(ListPrintersDecisions, FallbackWithoutDefaultOrOptions) {
  Recorded tools;
  tools.add("lpstat", "case \"$1\" in -e) echo q ;; -d) echo 'no system default destination' ;; esac");
  tools.add("lpoptions", "echo 'printer-state=3'; exit 2");
  CraftedServer server({"", ""});
  auto b = backend_on(server);
  log::Capture capture;
  ScopedEnv path("PATH", tools.path());
  auto list = b.list_printers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  Printer q;
  q.name = "q";
  q.state = PrinterState::Unknown;  // lpoptions failed: no options at all
  EXPECT_EQ((*list)[0], q);
  EXPECT_EQ(capture.count(log::Level::Warn, "kelvra_core::printing::cups", "IPP query failed (bad HTTP response)"), 1u);
}

// The expected calls show which entries are resumed. "stopped" and "-dash" have state 5, and
// "rejecting" has state 3 but refuses jobs. "idle", with state 3 and accepting, is skipped. A name
// starting with "-" is passed unchanged as its own argument.
TEST(ResumeDecisions, OnlyStoppedOrPausedQueuesAndCupsenableStartFailureEnds) {
  IppReply printers(0);
  printers.group(0x04).name("printer-name", "idle").enumeration("printer-state", 3)
      .group(0x04).name("printer-name", "stopped").enumeration("printer-state", 5)
      .group(0x04).name("printer-name", "rejecting").enumeration("printer-state", 3)
      .boolean("printer-is-accepting-jobs", false)
      .group(0x04).name("printer-name", "-dash").enumeration("printer-state", 5)
      .end();
  {
    Recorded tools;
    tools.add("cupsaccept", "exit 1");  // exit statuses are ignored
    tools.add("cupsenable", "exit 1");
    CraftedServer server({http_ok(IppReply(0).end().bytes()), http_ok(printers.bytes())});
    auto b = backend_on(server);
    ScopedEnv path("PATH", tools.path());
    // Success even though both tools exit 1.
    EXPECT_TRUE(b.resume_paused_printers());
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"cupsaccept [stopped]", "cupsenable [stopped]",
                                                        "cupsaccept [rejecting]", "cupsenable [rejecting]",
                                                        "cupsaccept [-dash]", "cupsenable [-dash]"}));
  }
  {
    Recorded tools;  // no cupsaccept: ignored; no cupsenable: the end
    CraftedServer server({http_ok(IppReply(0).end().bytes()), http_ok(printers.bytes())});
    auto b = backend_on(server);
    ScopedEnv path("PATH", tools.path());
    auto r = b.resume_paused_printers();
    ASSERT_FALSE(r);
    // The error is the bare system text from failing to start cupsenable, with no tool name added.
    EXPECT_EQ(r.error().text(), "No such file or directory");
  }
}

}  // namespace
}  // namespace kelvra_core::printing::cups
