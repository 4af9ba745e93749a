/*
 * Checks the pure helpers behind printing through the spooler tools against fixed tables: the lp
 * argument list, the sorting and rewording of lp's error texts, and reading job ids from lp output
 * and from text. It also checks the IPP side: the exact Get-Job-Attributes request bytes, and the
 * job state and handed-over job found in parsed replies. It covers the lpstat and cancel argument
 * rules, form encoding, millimetre formatting and label reset bytes. Replies are built with
 * IppReply and read back with ipp_parse_response, so each reply case goes through the real parser.
 */
#include <gtest/gtest.h>

#include "kelvra/core/printing/cups/jobs.hpp"
#include "support/ipp_builder.hpp"

namespace kelvra_core::printing::cups {
namespace {

using kelvra_test::cups::IppReply;
using Args = std::vector<std::string>;
using namespace std::string_literals;

// A two-page-free request on queue "office" for one fixed path; tests change only the fields they
// are about.
PrintRequest request(std::uint32_t copies) {
  PrintRequest r;
  r.printer = "office";
  r.path = "/spool/job.pdf";
  r.title = "Kelvra";
  r.copies = copies;
  return r;
}

// The fixed head of every lp argument list. `n` is the -n value, which is not always the requested
// copies (see the Copies table). Scaling and fit-to-page are always switched off.
Args base(const std::string& n) {
  return {"-d", "office", "-n", n, "-t", "Kelvra", "-o", "print-scaling=none", "-o", "fit-to-page=false"};
}

// Appends the case's options, the "--" separator, and the path `times` times. The options sit
// before "--" so that nothing after it is read as an option.
Args with_paths(Args a, std::size_t times, Args options = {}) {
  a.insert(a.end(), options.begin(), options.end());
  a.push_back("--");
  for (std::size_t i = 0; i < times; ++i) a.push_back("/spool/job.pdf");
  return a;
}

// Up to 100 copies are sent as "-n 1" with the path repeated. For example, 3 gives three paths.
// From 101 on, "-n" carries the count with a single path, as in 101 giving "-n 101". A count of 0
// is treated as one copy.
TEST(LpArguments, Copies) {
  struct Case {
    std::uint32_t copies;
    std::string n;
    std::size_t paths;
  } cases[] = {{1, "1", 1}, {3, "1", 3}, {100, "1", 100}, {101, "101", 1}, {0, "1", 1}, {999, "999", 1}};
  for (const auto& c : cases) EXPECT_EQ(lp_arguments(request(c.copies)), with_paths(base(c.n), c.paths)) << c.copies;
}

TEST(LpArguments, OptionsInTheirOrderBeforeTheSeparator) {
  struct Case {
    std::optional<Sides> sides;
    ColorMode color;
    std::optional<Paper> paper;
    Args options;
  } cases[] = {
      {std::nullopt, ColorMode::PrinterDefault, std::nullopt, {}},
      {Sides::OneSided, ColorMode::Color, std::nullopt, {"-o", "sides=one-sided", "-o", "print-color-mode=color"}},
      {Sides::TwoSidedLongEdge, ColorMode::Monochrome, std::nullopt,
       {"-o", "sides=two-sided-long-edge", "-o", "print-color-mode=monochrome", "-o", "ColorModel=Gray"}},
      {Sides::TwoSidedShortEdge, ColorMode::PrinterDefault, Paper{"A4", 210, 297},
       {"-o", "sides=two-sided-short-edge", "-o", "media=A4"}},
      {std::nullopt, ColorMode::PrinterDefault, Paper{"a4", 210, 297}, {"-o", "media=Custom.210x297mm"}},
      {std::nullopt, ColorMode::PrinterDefault, Paper{std::nullopt, 215.9, 279.4}, {"-o", "media=Custom.215.9x279.4mm"}},
      {std::nullopt, ColorMode::Color, Paper{"Letter", 1, 2}, {"-o", "print-color-mode=color", "-o", "media=Letter"}},
      {std::nullopt, ColorMode::PrinterDefault, Paper{"A3", 0, 0}, {"-o", "media=A3"}},
      {std::nullopt, ColorMode::PrinterDefault, Paper{"A5", 0, 0}, {"-o", "media=A5"}},
      {std::nullopt, ColorMode::PrinterDefault, Paper{"Legal", 0, 0}, {"-o", "media=Legal"}},
      {std::nullopt, ColorMode::PrinterDefault, Paper{"A6", 105, 148}, {"-o", "media=Custom.105x148mm"}},
  };
  // Every case asks for 2 copies, so each expected list ends with the path twice after its
  // options. The options come in a fixed order: sides, then colour, then media. Monochrome also
  // adds ColorModel=Gray. A paper name from the cases' known set (A4, A3, A5, Letter, Legal) wins
  // even over odd sizes, such as Letter at 1x2. The lowercase "a4", A6, or no name falls back to a
  // Custom.WxHmm size.
  for (const auto& c : cases) {
    auto r = request(2);
    r.sides = c.sides;
    r.color = c.color;
    r.paper = c.paper;
    EXPECT_EQ(lp_arguments(r), with_paths(base("1"), 2, c.options));
  }
}

// The tag that finds a hand-over's job again is the last option; a request without one has none.
TEST(LpArguments, TheHandOverTagIsTheLastOption) {
  // The hand-over tag follows sides and media, as the last option before "--".
  auto r = request(2);
  r.sides = Sides::OneSided;
  r.paper = Paper{"A4", 210, 297};
  r.handover_tag = "k0123abcd";
  EXPECT_EQ(lp_arguments(r), with_paths(base("1"), 2,
                                        {"-o", "sides=one-sided", "-o", "media=A4", "-o", "kelvra-handover=k0123abcd"}));
}

// What lp's texts (C locale) prove: only those written before anything is sent say the spooler
// got nothing; the texts lp leaves after a connection lost half-way prove nothing.
TEST(LpFailureKind, Table) {
  using Kind = PrintError::Kind;
  // Only "does not exist" texts map to SpoolerAway, with or without the "Error - " prefix. File
  // access errors and a queue that is not accepting jobs are Answered. Everything else is Unknown,
  // including "Success", connection errors and the bare "lp: ".
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"lp: Error - The printer or class does not exist.", Kind::SpoolerAway},  // also with no scheduler
      {"lp: The printer or class does not exist.", Kind::SpoolerAway},          // the scheduler's refusal
      {"lp: Error - unable to access \"/spool/job.pdf\" - No such file or directory", Kind::Answered},
      {"lp: Error - unable to access \"/spool/job.pdf\" - Permission denied", Kind::Answered},
      {"lp: Destination \"office\" is not accepting jobs.", Kind::Answered},
      // Seen when the scheduler restarted under lp: it may have the job, whole or in part.
      {"lp: Success", Kind::Unknown},
      {"lp: successful-ok", Kind::Unknown},
      {"lp: Broken pipe", Kind::Unknown},
      {"lp: Bad file descriptor", Kind::Unknown},
      {"lp: Unable to read response.", Kind::Unknown},
      {"lp: Connection refused", Kind::Unknown},
      {"lp: Connection reset by peer", Kind::Unknown},
      {"lp: Scheduler is not running.", Kind::Unknown},
      {"lp: Unsupported document-format \"application/pdf\".", Kind::Unknown},
      {"lp: ", Kind::Unknown},
  };
  // The text is streamed on failure, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(lp_failure_kind(c.text), c.kind) << c.text;
}

// lp names itself at the start of its messages; the error text does not name it twice.
TEST(LpErrorText, Table) {
  // Surrounding blanks and the newline are trimmed. The "lp: " prefix is added only when the text
  // does not already start with it, so "lpstat: x" becomes "lp: lpstat: x" and an empty stderr
  // becomes "lp: ".
  struct Case {
    const char* err;
    const char* text;
  } cases[] = {
      {"lp: Success\n", "lp: Success"},
      {"  lp: Error - The printer or class does not exist.\n", "lp: Error - The printer or class does not exist."},
      {"Broken pipe", "lp: Broken pipe"},
      {"", "lp: "},
      {"lpstat: x", "lp: lpstat: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lp_error_text(c.err), c.text) << c.err;
}

// The reply is searched for the job tagged "kB". The job counts as whole when its
// number-of-documents reaches what the hand-over sent (3 of 3), or when its state is 9 even with 0
// documents. It is partial for fewer documents in any other state, such as 2 of 3 or the held 4
// and cancelled 7. No matching job, or status 0x0406, finds nothing without an error. A 0x0500
// status is an error.
TEST(HandedOverJobFromReply, Table) {
  using Found = std::optional<HandedOverJob>;
  // Each call opens a new group 0x02 for one job. The tag and state are optional, so untagged and
  // stateless jobs can be built.
  const auto job = [](IppReply& r, std::int32_t id, std::optional<std::string> tag, std::int32_t documents,
                      std::optional<std::int32_t> state = std::nullopt) {
    r.group(0x02).integer("job-id", id);
    if (tag) r.name("kelvra-handover", *tag);
    r.integer("number-of-documents", documents);
    if (state) r.integer("job-state", *state);
  };
  struct Case {
    const char* what;
    std::uint16_t status;
    std::function<void(IppReply&)> jobs;
    std::uint32_t documents;  // the hand-over sent
    std::optional<Found> found;  // none: an error
  } cases[] = {
      {"whole", 0, [&](IppReply& r) { job(r, 4, "kA", 1); job(r, 7, "kB", 1); }, 1, Found(HandedOverJob{"7", true})},
      {"three copies, all arrived", 0, [&](IppReply& r) { job(r, 7, "kB", 3); }, 3, Found(HandedOverJob{"7", true})},
      {"three copies, two arrived", 0, [&](IppReply& r) { job(r, 7, "kB", 2); }, 3, Found(HandedOverJob{"7", false})},
      {"created, nothing arrived", 0, [&](IppReply& r) { job(r, 7, "kB", 0); }, 1, Found(HandedOverJob{"7", false})},
      // A spooler that keeps no job files counts no documents for a job once it completed.
      {"completed without its files", 0, [&](IppReply& r) { job(r, 7, "kB", 0, 9); }, 2, Found(HandedOverJob{"7", true})},
      {"held, one of two arrived", 0, [&](IppReply& r) { job(r, 7, "kB", 1, 4); }, 2, Found(HandedOverJob{"7", false})},
      {"cancelled part", 0, [&](IppReply& r) { job(r, 7, "kB", 1, 7); }, 2, Found(HandedOverJob{"7", false})},
      {"other tags and untagged jobs", 0, [&](IppReply& r) { job(r, 4, "kA", 1); job(r, 5, std::nullopt, 1); }, 1,
       Found()},
      {"no jobs at all", 0, [](IppReply&) {}, 1, Found()},
      {"no such queue", 0x0406, [](IppReply&) {}, 1, Found()},
      {"server error", 0x0500, [](IppReply&) {}, 1, std::nullopt},
  };
  // Each reply starts with an operation group holding only the charset, then the case's job
  // groups.
  for (const auto& c : cases) {
    IppReply r(c.status);
    r.group(0x01).value(0x47, "attributes-charset", "utf-8");
    c.jobs(r);
    auto parsed = ipp::ipp_parse_response(r.end().bytes());
    ASSERT_TRUE(parsed) << c.what;
    auto found = handed_over_job_from_reply(*parsed, "kB", c.documents);
    // The first check compares only success against failure, so a wrong Found on success is
    // reported by the second check.
    ASSERT_EQ(found.ok(), c.found.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(*found, *c.found) << c.what;
    }
  }
}

// Texts that start with dashes or contain quotes stay one argument each at their fixed places:
// index 1 is the queue and index 5 is the title. The path comes only after "--". The invalid byte
// 0xFF in the path comes out as the UTF-8 replacement character EF BF BD.
TEST(LpArguments, ServiceTextsStaySingleWordsAndPathsComeAfterTheSeparator) {
  auto r = request(1);
  r.printer = "-h evil.example:631";
  r.title = "--all 'x'";
  r.path = "-rf /tmp/\xFF.pdf";
  const auto args = lp_arguments(r);
  EXPECT_EQ(args[1], "-h evil.example:631");
  EXPECT_EQ(args[5], "--all 'x'");
  ASSERT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "-rf /tmp/\xEF\xBF\xBD.pdf");
}

TEST(FormatMm, Table) {
  struct Case {
    double mm;
    std::string text;
  } cases[] = {{210.0, "210"}, {215.9, "215.9"}, {0.04, "0"}, {0.05, "0.1"}, {279.4, "279.4"}, {297.96, "298"},
               {100.0, "100"}, {0.0, "0"}, {1.25, "1.2"}, {10.01, "10"}};
  for (const auto& c : cases) EXPECT_EQ(format_mm(c.mm), c.text) << c.mm;
}

// The id is the digit run after the last hyphen of a word. "office-abc" and "y-5z" yield nothing.
// In "my-office-printer-7", earlier hyphens in the queue name do not matter, and "a--3" still
// gives 3.
TEST(JobIdFromLpOutput, Table) {
  struct Case {
    std::string output;
    std::optional<std::string> id;
  } cases[] = {
      {"request id is office-42 (1 file(s))\n", "42"},
      {"request id is my-office-printer-7 (3 file(s))\n", "7"},
      {"request id is office-abc (1 file(s))\n", std::nullopt},
      {"no hyphenated words here", std::nullopt},
      {"", std::nullopt},
      {"-5 x- y-5z a-12", "12"},
      {"\t\nq-1\r\n", "1"},
      {"a--3", "3"},
      {"request id is -dash-9 (1 file(s))", "9"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_id_from_lp_output(c.output), c.id) << c.output;
}

// Only a whole decimal int32 with at most one leading sign is accepted. Blanks, hex, a lone sign,
// a double sign, or 2147483648 (one past the maximum) all fail. Each failure has the text "bad job
// id" and carries a cause.
TEST(ParseJobId, Table) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> value;
  } cases[] = {{"42", 42}, {"+42", 42}, {"-3", -3}, {"0", 0}, {"2147483647", 2147483647},
               {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt}, {"", std::nullopt},
               {"abc", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+", std::nullopt},
               {"+-1", std::nullopt}, {"1a", std::nullopt}, {"0x10", std::nullopt}};
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in int
  // before negation.
  for (const auto& c : cases) {
    auto r = parse_job_id(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), "bad job id");
      EXPECT_TRUE(r.error().cause().has_value());
    }
  }
}

// Encoding works byte by byte. Letters, digits and *-._ are kept and a space becomes "+". Every
// other byte, including each byte of a UTF-8 sequence and NUL, becomes %XX in uppercase hex.
TEST(FormEncode, Table) {
  EXPECT_EQ(form_encode("Office Printer"), "Office+Printer");
  EXPECT_EQ(form_encode("a/b"), "a%2Fb");
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_encode("x%y+z?&#'\""), "x%25y%2Bz%3F%26%23%27%22");
  EXPECT_EQ(form_encode("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(form_encode(std::string("\0\x7f", 2)), "%00%7F");
}

// The queue name goes into the printer URI form-encoded, so "Office /Printer" becomes
// "Office+%2FPrinter". Job 258 is written as the four big-endian bytes 00 00 01 02. The later
// requested-attributes values carry an empty name, as IPP additional values do.
TEST(GetJobAttributesRequest, IsTheExactBytes) {
  std::string expected = ipp::ipp_request_header(0x0009, 2);
  expected += "\x45\x00\x0bprinter-uri\x00\x2a" "ipp://localhost/printers/Office+%2FPrinter"s;
  expected += "\x21\x00\x06job-id\x00\x04\x00\x00\x01\x02"s;
  expected += "\x44\x00\x14requested-attributes\x00\x09job-state"s;
  expected += "\x44\x00\x00\x00\x19job-impressions-completed"s;
  expected += "\x44\x00\x00\x00\x1ajob-media-sheets-completed"s;
  expected += "\x44\x00\x00\x00\x11job-state-reasons"s;
  expected += "\x03";
  EXPECT_EQ(get_job_attributes_request("Office /Printer", 258), expected);
  // A negative id is written as its two's complement.
  EXPECT_NE(get_job_attributes_request("q", -1).find("job-id\x00\x04\xff\xff\xff\xff"s), std::string::npos);
}

// States 3 and 4 read as Pending, and 5 and 6 as Printing. A negative impressions count is dropped
// rather than kept. State 7 is Cancelled and 9 is Completed, even under status 0x0001. State 8 is
// Aborted, with its reasons joined by commas. An unknown number, a text state, no state or status
// 0x0406 give NotFound. A 0x0401 or 0x0500 status gives no state, so the caller must fall back.
TEST(JobStateFromReply, Table) {
  using S = JobState;
  const auto job = [](std::uint16_t status, const std::function<void(IppReply&)>& attrs) {
    IppReply r(status);
    r.group(0x01).value(0x47, "attributes-charset", "utf-8").group(0x02);
    attrs(r);
    auto parsed = ipp::ipp_parse_response(r.end().bytes());
    EXPECT_TRUE(parsed);
    return job_state_from_reply(*parsed);
  };
  struct Case {
    const char* what;
    std::uint16_t status;
    std::function<void(IppReply&)> attrs;
    std::optional<JobState> state;
  } cases[] = {
      {"pending", 0, [](IppReply& r) { r.enumeration("job-state", 3); }, S::Pending{}},
      {"held", 0, [](IppReply& r) { r.enumeration("job-state", 4); }, S::Pending{}},
      {"processing", 0, [](IppReply& r) { r.enumeration("job-state", 5).integer("job-impressions-completed", 2); },
       S::Printing{2, std::nullopt}},
      {"processing-stopped", 0, [](IppReply& r) { r.enumeration("job-state", 6); }, S::Printing{}},
      {"negative impressions", 0,
       [](IppReply& r) { r.enumeration("job-state", 5).integer("job-impressions-completed", -1); }, S::Printing{}},
      {"canceled", 0, [](IppReply& r) { r.enumeration("job-state", 7); }, S::Cancelled{}},
      {"aborted with reasons", 0,
       [](IppReply& r) {
         // The second reason has an empty name, so it is read as another value of
         // job-state-reasons.
         r.enumeration("job-state", 8).text("job-state-reasons", "aborted-by-system").text("", "job-printing");
       },
       S::Aborted{"aborted-by-system,job-printing"}},
      {"aborted without reasons", 0, [](IppReply& r) { r.enumeration("job-state", 8); }, S::Aborted{""}},
      {"completed", 0,
       [](IppReply& r) { r.enumeration("job-state", 9).text("job-state-reasons", "processing-to-stop-point"); },
       S::Completed{}},
      {"completed with warnings status", 0x0001, [](IppReply& r) { r.enumeration("job-state", 9); }, S::Completed{}},
      {"unknown number", 0, [](IppReply& r) { r.enumeration("job-state", 10); }, S::NotFound{}},
      {"state as text", 0, [](IppReply& r) { r.text("job-state", "completed"); }, S::NotFound{}},
      {"no state", 0, [](IppReply& r) { r.integer("job-id", 1); }, S::NotFound{}},
      {"not found", 0x0406, [](IppReply& r) { r.enumeration("job-state", 9); }, S::NotFound{}},
      {"forbidden: fall back", 0x0401, [](IppReply& r) { r.enumeration("job-state", 9); }, std::nullopt},
      {"server error: fall back", 0x0500, [](IppReply&) {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job(c.status, c.attrs), c.state) << c.what;

  // A reply with no job group at all is NotFound, not a failure.
  auto no_group = ipp::ipp_parse_response(IppReply(0).group(0x01).end().bytes());
  EXPECT_EQ(job_state_from_reply(*no_group), std::optional<JobState>(S::NotFound{}));
}

// A listing line matches only as "name-id" followed by a blank. A shorter id, a shorter name, a
// signed id, or the same text with nothing after it does not match.
TEST(LpstatListsJob, NeedsNameDashIdAndABlank) {
  const std::string out = "office-12               root              1024   Wed Dec 16 10:07:11 2026\n";
  EXPECT_TRUE(lpstat_lists_job(out, "office", "12"));
  EXPECT_FALSE(lpstat_lists_job(out, "office", "1"));
  EXPECT_FALSE(lpstat_lists_job(out, "offic", "12"));
  EXPECT_FALSE(lpstat_lists_job(out, "office", "+12"));
  EXPECT_FALSE(lpstat_lists_job("office-12", "office", "12"));
}

// Extra arguments come first. A queue name starting with "-" is glued to "-o" so that lpstat
// cannot read it as its own option.
TEST(LpstatJobsArguments, ANameWithALeadingDashIsAttachedToTheOption) {
  EXPECT_EQ(lpstat_jobs_arguments({}, "office"), (Args{"-o", "office"}));
  EXPECT_EQ(lpstat_jobs_arguments({"-W", "not-completed"}, "a b"), (Args{"-W", "not-completed", "-o", "a b"}));
  EXPECT_EQ(lpstat_jobs_arguments({}, "-hevil"), (Args{"-o-hevil"}));
}

// The word is "queue-id". When the queue name is empty or starts with "-", only the bare id is
// used. The id must be plain digits: empty, signed, spaced or lettered ids fail with "bad job id".
TEST(CancelTarget, OneWordThatCancelCannotMistakeForOptionsOrAQueue) {
  struct Case {
    std::string printer, id;
    std::optional<std::string> word;
  } cases[] = {
      {"office", "12", "office-12"}, {"my-queue", "7", "my-queue-7"}, {"-h", "12", "12"}, {"", "12", "12"},
      {"office", "", std::nullopt}, {"office", "12 -a", std::nullopt}, {"office", "-a", std::nullopt},
      {"office", "+12", std::nullopt}, {"office", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = cancel_target(c.printer, c.id);
    if (c.word) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, *c.word);
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().text(), "bad job id");
    }
  }
}

// Only some device URIs map to reset bytes, and the two matching kinds get different bytes. An ipp
// URI, the last usb URI or an empty URI gives none.
TEST(LabelResetBytes, Table) {
  struct Case {
    std::string uri;
    std::optional<std::string> bytes;
  } cases[] = {
      {"usb://Zebra%20Technologies/ZTC%20GK420d?serial=1", "\r\n^@\r\n"},
      {"socket://ZEBRA-zpl.local", "\r\n~JA\r\n"},
      {"usb://ztc/zpl", "\r\n~JA\r\n"},
      {"ipp://printer.local/ipp/print", std::nullopt},
      {"usb://HP/LaserJet?zpl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(label_reset_bytes(c.uri), c.bytes) << c.uri;
}

}  // namespace
}  // namespace kelvra_core::printing::cups
