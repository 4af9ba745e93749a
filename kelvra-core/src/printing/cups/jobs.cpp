/*
 * Turns print requests into lp argument lists and reads what lp, lpstat and the spooler's IPP
 * replies say about jobs. On the request side, lp_arguments builds its options through
 * push_lp_option, format_mm and lp_document_count, and the Get-Jobs and Get-Job-Attributes bodies
 * pass the queue name through form_encode into their printer URIs. On the reply side, job ids come
 * from lp output, job state from Get-Job-Attributes, the tagged hand-over job from Get-Jobs, and a
 * failure kind from lp's error text. Every function works only from its arguments and constant
 * tables.
 */
#include "kelvra/core/printing/cups/jobs.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "kelvra/core/util/text.hpp"

namespace kelvra_core::printing::cups {

namespace {
// The same six characters as the C-locale isspace, with no locale lookup.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Empty text and any sign or non-ASCII byte give false, so "+1", "-1" and "" are not ids.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
// Changes only A to Z; every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

void push_lp_option(std::vector<std::string>& args, std::string option) {
  args.emplace_back("-o");
  args.push_back(std::move(option));
}

std::string format_mm(double mm) {
  std::string text = fmt::format("{:.1f}", mm);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::vector<std::string> lp_arguments(const PrintRequest& request) {
  std::vector<std::string> args;
  const std::uint32_t copies = request.copies;
  args.insert(args.end(), {"-d", request.printer});
  // Up to 100 copies are sent as that many documents with "-n 1"; above that lp repeats one
  // document, so 3 copies give "-n 1" and the path three times, and 150 give "-n 150" and the path
  // once.
  args.insert(args.end(), {"-n", copies <= 100 ? std::string("1") : std::to_string(copies)});
  args.insert(args.end(), {"-t", request.title});
  push_lp_option(args, "print-scaling=none");
  push_lp_option(args, "fit-to-page=false");
  if (request.sides) {
    switch (*request.sides) {
      case Sides::OneSided: push_lp_option(args, "sides=one-sided"); break;
      case Sides::TwoSidedLongEdge: push_lp_option(args, "sides=two-sided-long-edge"); break;
      case Sides::TwoSidedShortEdge: push_lp_option(args, "sides=two-sided-short-edge"); break;
    }
  }
  switch (request.color) {
    case ColorMode::Color: push_lp_option(args, "print-color-mode=color"); break;
    case ColorMode::Monochrome:
      push_lp_option(args, "print-color-mode=monochrome");
      push_lp_option(args, "ColorModel=Gray");
      break;
    case ColorMode::PrinterDefault: break;
  }
  if (request.paper) {
    const auto& name = request.paper->name;
    // Only these five names go by name; any other name, or none, becomes a custom size, so 100 by
    // 150.0 mm gives "media=Custom.100x150mm".
    if (name && (*name == "A3" || *name == "A4" || *name == "A5" || *name == "Legal" || *name == "Letter")) {
      push_lp_option(args, "media=" + *name);
    } else {
      push_lp_option(args, fmt::format("media=Custom.{}x{}mm", format_mm(request.paper->width_mm),
                                       format_mm(request.paper->height_mm)));
    }
  }
  // The tag that handed_over_job_from_reply later matches to find the job, for instance
  // "kelvra-handover=TAG".
  if (request.handover_tag) push_lp_option(args, fmt::format("{}={}", kHandoverAttribute, *request.handover_tag));
  // Ends the options, so a path that begins with "-" is still read as a file.
  args.emplace_back("--");
  const std::string path = util::utf8_lossy(request.path.native());
  const std::uint32_t times = lp_document_count(request);
  for (std::uint32_t i = 0; i < times; ++i) args.push_back(path);
  return args;
}

std::uint32_t lp_document_count(const PrintRequest& request) {
  // Zero copies send one document, as do more than 100, where "-n" carries the count instead.
  return request.copies == 0 || request.copies > 100 ? 1 : request.copies;
}

PrintError::Kind lp_failure_kind(std::string_view error_text) {
  // lp looks the queue up before it creates a job, and says this when the lookup fails (no
  // scheduler answering, or no such queue); the scheduler refuses a job for an unknown queue
  // in the same words.
  if (error_text.find("The printer or class does not exist.") != std::string_view::npos) {
    // Checked before the refusals, so this text always counts as the spooler being away.
    return PrintError::Kind::SpoolerAway;
  }
  static constexpr std::string_view kRefusals[] = {
      "Error - unable to access",  // lp's own check of the document, before anything is sent
      "is not accepting jobs",     // the scheduler's refusal to create the job
  };
  for (std::string_view text : kRefusals) {
    if (error_text.find(text) != std::string_view::npos) return PrintError::Kind::Answered;
  }
  // Any text not listed leaves open whether the spooler got the job.
  return PrintError::Kind::Unknown;
}

std::string lp_error_text(std::string_view error_output) {
  // "  lp: error\n" becomes "lp: error"; "boom" becomes "lp: boom".
  const std::string said(util::trim(util::utf8_lossy(error_output)));
  if (said.starts_with("lp: ")) return said;
  return "lp: " + said;
}

std::string get_jobs_with_tags_request(std::string_view printer) {
  std::string body = ipp::ipp_request_header(0x000A, 3);
  // form_encode keeps the URI valid for any queue name, such as "My Printer" giving
  // ".../printers/My+Printer".
  const std::string uri = "ipp://localhost/printers/" + form_encode(printer);
  ipp::ipp_put_attribute(body, ipp::kTagUri, "printer-uri", {uri});
  // "all" includes completed jobs, so a hand-over that already printed is still found.
  ipp::ipp_put_attribute(body, ipp::kTagKeyword, "which-jobs", {"all"});
  ipp::ipp_put_attribute(body, ipp::kTagKeyword, "requested-attributes",
                         {"job-id", kHandoverAttribute, "number-of-documents", "job-state"});
  body.push_back(static_cast<char>(ipp::kTagEnd));
  return body;
}

PrintResult<std::optional<HandedOverJob>> handed_over_job_from_reply(const ipp::IppResponse& reply,
                                                                     std::string_view tag, std::uint32_t documents) {
  if (reply.status == 0x0406) return std::optional<HandedOverJob>();  // no such queue: no job in it
  // Any other status of 0x0100 or above is an error; 0x0406 was taken above as an empty queue.
  if (reply.status >= 0x0100) return util::Err(PrintError(fmt::format("Get-Jobs status {:#x}", reply.status)));
  for (const auto& group : reply.job_groups) {
    if (ipp::ipp_string_value(group, kHandoverAttribute) != tag) continue;
    const auto ids = ipp::ipp_int_values(group, "job-id");
    if (ids.empty()) continue;
    const auto count = ipp::ipp_int_values(group, "number-of-documents");
    const auto state = ipp::ipp_int_values(group, "job-state");
    // 9 is the value job_state_from_reply maps to Completed.
    const bool completed = !state.empty() && state.front() == 9;
    // A negative count is ignored; with 3 documents expected, a processing job holding 2 is not
    // complete, while a completed one is even when its count reads 0.
    const bool complete =
        completed || (!count.empty() && count.front() >= 0 && static_cast<std::uint32_t>(count.front()) >= documents);
    return std::optional<HandedOverJob>(HandedOverJob{std::to_string(ids.front()), complete});
  }
  return std::optional<HandedOverJob>();
}

// For "request id is Office-42 (1 file(s))" the words before "Office-42" hold no dash, so the
// result is "42".
std::optional<std::string> job_id_from_lp_output(std::string_view output) {
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && is_space(output[i])) ++i;
    const std::size_t start = i;
    while (i < output.size() && !is_space(output[i])) ++i;
    const std::string_view word = output.substr(start, i - start);
    if (word.empty()) break;
    const auto dash = word.rfind('-');
    // Skips a word with no dash, or one only at its start or end, since no queue-and-id pair can
    // be read from it.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == word.size()) continue;
    const std::string_view id = word.substr(dash + 1);
    if (all_digits(id)) return std::string(id);
  }
  return std::nullopt;
}

PrintResult<std::int32_t> parse_job_id(std::string_view job_id) {
  std::string_view digits = job_id;
  // One leading "+" is dropped because from_chars accepts a leading "-" but not "+".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // After that drop "+-5" would parse as -5, so a plus followed by a minus is refused.
  const bool plus_minus = job_id.size() >= 2 && job_id[0] == '+' && job_id[1] == '-';
  if (digits.empty() || plus_minus || ec != std::errc() || ptr != end) {
    // "2147483648" reports out of range; "12a", "" and "+-5" report invalid argument.
    const auto cause = ec == std::errc::result_out_of_range ? std::errc::result_out_of_range : std::errc::invalid_argument;
    return util::Err(PrintError("bad job id", std::make_error_code(cause)));
  }
  return value;
}

PrintResult<std::string> cancel_target(std::string_view printer, std::string_view job_id) {
  if (!all_digits(job_id)) return util::Err(PrintError("bad job id", std::make_error_code(std::errc::invalid_argument)));
  // "-12" (no queue name) or "-h-12" would be read as options: the bare id names the job alone.
  if (printer.empty() || printer.front() == '-') return std::string(job_id);
  // "Office" and "12" give "Office-12".
  return std::string(printer) + "-" + std::string(job_id);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then low: "/" (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string get_job_attributes_request(std::string_view printer, std::int32_t job_id) {
  std::string body = ipp::ipp_request_header(0x0009, 2);
  const std::string uri = "ipp://localhost/printers/" + form_encode(printer);
  ipp::ipp_put_attribute(body, ipp::kTagUri, "printer-uri", {uri});
  // job-id written by hand as an integer attribute: the literal's 10 bytes are a two-byte name
  // length, the six-byte name and a two-byte value length, and the count is given because the
  // literal starts with a zero byte.
  body.push_back(static_cast<char>(ipp::kTagInteger));
  body.append("\x00\x06job-id\x00\x04", 10);
  // The value in four bytes, most significant first, as put_integer does.
  const auto u = static_cast<std::uint32_t>(job_id);
  body.push_back(static_cast<char>(u >> 24));
  body.push_back(static_cast<char>((u >> 16) & 0xFF));
  body.push_back(static_cast<char>((u >> 8) & 0xFF));
  body.push_back(static_cast<char>(u & 0xFF));
  ipp::ipp_put_attribute(body, ipp::kTagKeyword, "requested-attributes",
                         {"job-state", "job-impressions-completed", "job-media-sheets-completed", "job-state-reasons"});
  body.push_back(static_cast<char>(ipp::kTagEnd));
  return body;
}

std::optional<JobState> job_state_from_reply(const ipp::IppResponse& reply) {
  if (reply.status == 0x0406) return JobState::NotFound{};
  // Other failures give nothing, so the caller falls back to lpstat; a missing job or state reads
  // as not found.
  if (reply.status >= 0x0100) return std::nullopt;
  if (reply.job_groups.empty()) return JobState::NotFound{};
  const auto& group = reply.job_groups.front();
  const auto states = ipp::ipp_int_values(group, "job-state");
  if (states.empty()) return JobState::NotFound{};
  switch (states.front()) {
    case 3:
    // 3 and 4 are pending; 5 and 6 are printing, with the impressions done when the reply gives a
    // count of zero or more.
    case 4: return JobState::Pending{};
    case 5:
    case 6: {
      JobState::Printing printing;
      const auto done = ipp::ipp_int_values(group, "job-impressions-completed");
      if (!done.empty() && done.front() >= 0) printing.impressions = static_cast<std::uint32_t>(done.front());
      return printing;
    }
    case 7: return JobState::Cancelled{};
    case 8: {
      std::string reasons;
      // The reasons joined by commas, for example "a,b", with no trailing comma.
      for (auto r : ipp::ipp_string_values(group, "job-state-reasons")) {
        if (!reasons.empty()) reasons.push_back(',');
        reasons.append(r);
      }
      return JobState::Aborted{std::move(reasons)};
    }
    case 9: return JobState::Completed{};
    // An unknown state value also reads as not found.
    default: return JobState::NotFound{};
  }
}

std::vector<std::string> lpstat_jobs_arguments(std::vector<std::string> extra, std::string_view printer) {
  // lpstat takes the word after "-o" as its destination only when it does not begin with
  // "-"; such a name is attached to the option instead, so it can never be read as options.
  if (!printer.empty() && printer.front() == '-') {
    // "-x" becomes one word "-o-x"; "Office" becomes "-o" and "Office".
    extra.push_back("-o" + std::string(printer));
  } else {
    extra.emplace_back("-o");
    extra.emplace_back(printer);
  }
  return extra;
}

bool lpstat_lists_job(std::string_view output, std::string_view printer, std::string_view job_id) {
  // The trailing blank keeps "Office-1" from matching a line for "Office-12".
  return output.find(fmt::format("{}-{} ", printer, job_id)) != std::string_view::npos;
}

std::optional<std::string> label_reset_bytes(std::string_view device_uri) {
  // Lowercased first, so the matches ignore case.
  const std::string uri = ascii_lower(device_uri);
  if (uri.find("zebra") == std::string::npos && uri.find("ztc") == std::string::npos) return std::nullopt;
  // A URI that names zpl gets one reset sequence; any other matching URI gets the other.
  if (uri.find("zpl") != std::string::npos) return std::string("\r\n~JA\r\n");
  return std::string("\r\n^@\r\n");
}

}  // namespace kelvra_core::printing::cups
