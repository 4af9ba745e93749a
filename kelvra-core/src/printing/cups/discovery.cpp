/*
 * Builds Printer records from the spooler, either from one CUPS-Get-Printers IPP reply or, as a
 * fallback, from lpstat and lpoptions text. Both paths read printer-state-reasons the same way.
 * alerts_from_reasons maps reasons to alert codes and severities, any offline reason overrides the
 * numeric state, and drop_error_alerts_when_healthy removes generic errors from idle or printing
 * printers. The IPP path also reads colour, duplex, paper and supply levels, while the lpoptions
 * path fills only name, model, state and alerts.
 */
#include "kelvra/core/printing/cups/discovery.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "kelvra/core/printing/cups/command.hpp"
#include "kelvra/core/util/text.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_core::printing::cups {

namespace {

// At most 40 media-supported entries become papers; any later ones are dropped.
constexpr std::size_t kMaxPapers = 40;

// CUPS printer-type bits.
constexpr std::int32_t kTypeColor = 0x0008;
constexpr std::int32_t kTypeDuplex = 0x0010;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// The same set as std::isspace in the C locale, without depending on the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The make is the first blank-separated word of the model, e.g. "Acme Laser 200" gives "Acme". A
// missing or all-blank model gives none.
std::optional<std::string> first_word(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < t.size() && !is_space(t[end])) ++end;
  return std::string(t.substr(0, end));
}

// This is a prefix test, so offline-report also counts as offline, even though alerts_from_reasons
// skips -report reasons.
bool any_offline(const std::vector<std::string_view>& reasons) {
  return std::any_of(reasons.begin(), reasons.end(), [](std::string_view r) { return starts_with(r, "offline"); });
}

PrinterState state_from_number(std::optional<std::int32_t> n) {
  if (!n) return PrinterState::Unknown;
  switch (*n) {
    case 3: return PrinterState::Idle;
    case 4: return PrinterState::Printing;
    case 5: return PrinterState::Stopped;
    default: return PrinterState::Unknown;
  }
}

// Parses a whole decimal int32 with at most one leading plus. "+42" gives 42 and "-7" gives -7,
// while "", "+", "12a" and out-of-range values give none.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars accepts a leading "-" but no "+"; "+-1" stays invalid after the strip.
  if (!text.empty() && text.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The code of a reason's base, or nothing when the base is not an alert.
std::optional<std::string_view> code_of(std::string_view base, bool is_error_report) {
  struct Entry {
    std::string_view base, code;
  };
  static constexpr Entry kCodes[] = {
      {"paused", "paused"},
      {"offline", "offline"},
      {"shutdown", "offline"},
      {"media-jam", "paper_jam"},
      {"media-empty", "paper_out"},
      {"media-needed", "paper_out"},
      {"door-open", "door_open"},
      {"cover-open", "door_open"},
      {"interlock-open", "door_open"},
      {"toner-low", "toner_low"},
      {"toner-empty", "toner_empty"},
      {"marker-supply-low", "supply_low"},
      {"marker-supply-empty", "supply_empty"},
      {"output-area-full", "output_full"},
      {"output-tray-missing", "output_full"},
  };
  // Known bases map straight to codes, and several bases can share one: shutdown and offline both
  // give offline.
  for (const auto& e : kCodes) {
    if (e.base == base) return e.code;
  }
  // Routine reasons that never become alerts, even with an -error suffix.
  static constexpr std::string_view kIgnored[] = {"none", "moving-to-paused", "connecting-to-device",
                                                  "cups-remote-pending", "cups-waiting-for-job-completed"};
  for (auto ignored : kIgnored) {
    if (ignored == base) return std::nullopt;
  }
  if (starts_with(base, "cups-")) return std::nullopt;
  if (base.find('.') != std::string_view::npos) return std::nullopt;  // vendor reasons
  // An unlisted base becomes the generic error only if it had an -error suffix:
  // "fuser-failure-error" gives error, but a bare "fuser-failure" gives nothing.
  if (is_error_report) return "error";
  return std::nullopt;
}

}  // namespace

// Keeps only the first alert for each code. For "media-empty-error" followed by
// "media-needed-warning", only paper_out with Error severity remains. Severity is Warning for a
// -warning suffix or for toner_low and supply_low, and Error otherwise, so a bare "media-jam" is
// an Error.
std::vector<PrinterAlert> alerts_from_reasons(const std::vector<std::string_view>& reasons) {
  std::vector<PrinterAlert> alerts;
  for (std::string_view reason : reasons) {
    std::string_view base = reason;
    bool is_error = false;
    bool is_warning = false;
    if (ends_with(reason, "-error")) {
      base.remove_suffix(6);
      is_error = true;
    } else if (ends_with(reason, "-warning")) {
      base.remove_suffix(8);
      is_warning = true;
    } else if (ends_with(reason, "-report")) {
      continue;
    }
    const auto code = code_of(base, is_error);
    if (!code) continue;
    const bool warning = is_warning || *code == "toner_low" || *code == "supply_low";
    const bool seen = std::any_of(alerts.begin(), alerts.end(), [&](const PrinterAlert& a) { return a.code == *code; });
    if (seen) continue;
    alerts.push_back({std::string(*code), warning ? AlertSeverity::Warning : AlertSeverity::Error});
  }
  return alerts;
}

// Only the generic error code is removed; specific codes such as paper_out stay, whatever the
// state.
std::vector<PrinterAlert> drop_error_alerts_when_healthy(PrinterState state, std::vector<PrinterAlert> alerts) {
  if (state == PrinterState::Idle || state == PrinterState::Printing) {
    std::erase_if(alerts, [](const PrinterAlert& a) { return a.code == "error"; });
  }
  return alerts;
}

// The four marker lists are matched by index. Levels outside 0 to 100 are skipped, but fallback
// names count from the original index, so levels {-1, 80} with no names give one supply named
// "Sarf 2".
std::vector<Supply> supplies_from_markers(const std::vector<std::int32_t>& levels,
                                          const std::vector<std::string_view>& names,
                                          const std::vector<std::string_view>& colors,
                                          const std::vector<std::string_view>& types) {
  std::vector<Supply> supplies;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::int32_t level = levels[i];
    if (level < 0 || level > 100) continue;
    Supply s;
    s.name = i < names.size() ? std::string(names[i]) : fmt::format("Sarf {}", i + 1);
    s.kind = "other";
    if (i < types.size()) {
      // The kind is found by substring, checking ink before toner; anything else stays "other".
      if (types[i].find("ink") != std::string_view::npos) {
        s.kind = "ink";
      } else if (types[i].find("toner") != std::string_view::npos) {
        s.kind = "toner";
      }
    }
    // Only colours written with a leading # are kept.
    if (i < colors.size() && starts_with(colors[i], "#")) s.color = std::string(colors[i]);
    s.level = static_cast<std::uint8_t>(level);
    supplies.push_back(std::move(s));
  }
  return supplies;
}

// For colour and duplex, the explicit attribute wins, and the printer-type bits are used only when
// it is absent. If neither is present, the Printer's defaults stay.
Printer printer_from_ipp(const ipp::AttributeGroup& group, const std::optional<std::string>& default_name) {
  using ipp::ipp_int_values;
  using ipp::ipp_string_value;
  using ipp::ipp_string_values;
  Printer p;
  p.name = std::string(ipp_string_value(group, "printer-name").value_or(""));
  const auto reasons = ipp_string_values(group, "printer-state-reasons");
  const auto types = ipp_int_values(group, "printer-type");
  const std::optional<std::int32_t> type = types.empty() ? std::nullopt : std::optional(types.front());

  // Gives the first value of a boolean attribute; an absent, empty or non-boolean attribute gives
  // none.
  const auto first_bool = [&](std::string_view name) -> std::optional<bool> {
    auto it = group.find(name);
    if (it == group.end() || it->second.empty()) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&it->second.front())) return *b;
    return std::nullopt;
  };

  if (auto color = first_bool("color-supported")) {
    p.capabilities.color = *color;
  } else if (type) {
    p.capabilities.color = (*type & kTypeColor) != 0;
  }

  const auto sides = ipp_string_values(group, "sides-supported");
  if (!sides.empty()) {
    p.capabilities.duplex =
        std::any_of(sides.begin(), sides.end(), [](std::string_view s) { return starts_with(s, "two-sided"); });
  } else if (type) {
    p.capabilities.duplex = (*type & kTypeDuplex) != 0;
  }

  // An empty model or the raw-queue model string leaves model, and so make, unset.
  if (auto model = ipp_string_value(group, "printer-make-and-model"); model && !model->empty() &&
                                                                       *model != "Local Raw Printer") {
    p.model = std::string(*model);
  }

  if (any_offline(reasons)) {
    p.state = PrinterState::Offline;
  } else {
    const auto states = ipp_int_values(group, "printer-state");
    p.state = state_from_number(states.empty() ? std::nullopt : std::optional(states.front()));
  }

  p.alerts = drop_error_alerts_when_healthy(p.state, alerts_from_reasons(reasons));
  const bool has_paused =
      std::any_of(p.alerts.begin(), p.alerts.end(), [](const PrinterAlert& a) { return a.code == "paused"; });
  // Comparing the optional with false is true only for an explicit false, so a missing attribute
  // adds nothing. If the reasons already produced a paused alert, none is added again.
  if (first_bool("printer-is-accepting-jobs") == false && !has_paused) {
    p.alerts.push_back({"paused", AlertSeverity::Error});
  }

  p.make = first_word(p.model);
  p.is_default = default_name && *default_name == p.name;

  const auto media = ipp_string_values(group, "media-supported");
  for (std::size_t i = 0; i < media.size() && i < kMaxPapers; ++i) p.capabilities.papers.emplace_back(media[i]);

  const auto levels = ipp_int_values(group, "marker-levels");
  if (!levels.empty()) {
    auto supplies = supplies_from_markers(levels, ipp_string_values(group, "marker-names"),
                                          ipp_string_values(group, "marker-colors"),
                                          ipp_string_values(group, "marker-types"));
    // If every level was out of range, the empty list leaves supplies as they were.
    if (!supplies.empty()) p.supplies = std::move(supplies);
  }
  return p;
}

// Builds a one-off client for the endpoint and delegates to the client overload.
PrintResult<std::vector<Printer>> ipp_query_printers(const ipp::IppEndpoint& endpoint) {
  ipp::IppClient client(endpoint);
  return ipp_query_printers(client);
}

// Sends two requests. The first asks only for printer-name and names the default printer, best
// effort. The second lists all printers with the attributes printer_from_ipp reads.
PrintResult<std::vector<Printer>> ipp_query_printers(ipp::IppClient& client) {
  std::optional<std::string> default_name;
  {
    std::string body = ipp::ipp_request_header(0x4001, 1);
    ipp::ipp_put_attribute(body, ipp::kTagKeyword, "requested-attributes", {"printer-name"});
    body.push_back(static_cast<char>(ipp::kTagEnd));
    // A failed post or a reply with no printer group leaves default_name unset, so no printer is
    // marked default.
    if (auto reply = client.post("/", body); reply && !reply->printer_groups.empty()) {
      if (auto name = ipp::ipp_string_value(reply->printer_groups.front(), "printer-name")) {
        default_name = std::string(*name);
      }
    }
  }

  std::string body = ipp::ipp_request_header(0x4002, 1);
  ipp::ipp_put_attribute(body, ipp::kTagKeyword, "requested-attributes",
                         {"printer-name", "printer-make-and-model", "printer-info", "printer-state",
                          "printer-state-reasons", "printer-is-accepting-jobs", "color-supported", "sides-supported",
                          "printer-type", "media-supported", "marker-names", "marker-levels", "marker-colors",
                          "marker-types", "copies-supported"});
  body.push_back(static_cast<char>(ipp::kTagEnd));
  auto reply = client.post("/", body);
  if (!reply) return util::Err(std::move(reply).error());
  // Statuses below 0x0100 pass, and so does 0x0406, which then yields whatever groups the reply
  // holds, possibly none. Any other status fails the whole query.
  if (reply->status >= 0x0100 && reply->status != 0x0406) {
    return util::Err(PrintError(fmt::format("CUPS-Get-Printers status {:#x}", reply->status)));
  }
  std::vector<Printer> printers;
  printers.reserve(reply->printer_groups.size());
  for (const auto& group : reply->printer_groups) {
    // Groups without a printer-name are skipped rather than producing a nameless printer.
    if (!ipp::ipp_string_value(group, "printer-name")) continue;
    printers.push_back(printer_from_ipp(group, default_name));
  }
  return printers;
}

// Parses space-separated key=value pairs with quotes and backslash escapes, e.g. a=1 b='x y' c
// gives a="1", b="x y" and c="". A backslash takes the next character literally, even inside
// quotes, and a trailing backslash is dropped. A later duplicate key overwrites an earlier one,
// pairs with an empty key are discarded, and only the space character separates pairs.
std::map<std::string, std::string> parse_lpoptions(std::string_view text) {
  std::map<std::string, std::string> options;
  text = util::trim(text);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // A key runs to "="; one ended by a blank (or the end) instead has no value.
    std::string key;
    while (i < n && text[i] != '=' && text[i] != ' ') key.push_back(text[i++]);
    std::string value;
    if (i < n && text[i] == '=') {
      ++i;
      char quote = 0;
      while (i < n) {
        const char c = text[i];
        if (c == '\\') {
          if (i + 1 < n) value.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        if (quote != 0) {
          if (c == quote) {
            quote = 0;
          } else {
            value.push_back(c);
          }
        } else if (c == '\'' || c == '"') {
          quote = c;
        } else if (c == ' ') {
          break;
        } else {
          value.push_back(c);
        }
        ++i;
      }
    }
    // The blank that ended the pair, and any run of blanks after it.
    while (i < n && text[i] == ' ') ++i;
    if (!key.empty()) options[std::move(key)] = std::move(value);
  }
  return options;
}

// If lpoptions fails, a printer with just its name and Unknown state still comes back. An empty
// reasons value gives one empty reason, which maps to no alert.
Printer printer_from_lpoptions(std::string_view name, const std::optional<std::string>& default_name) {
  std::map<std::string, std::string> options;
  if (auto out = run_cups_command("lpoptions", {"-p", std::string(name)})) options = parse_lpoptions(*out);

  Printer p;
  p.name = std::string(name);
  std::vector<std::string_view> reasons;
  if (auto it = options.find("printer-state-reasons"); it != options.end()) {
    std::string_view rest = it->second;
    for (;;) {
      const auto comma = rest.find(',');
      reasons.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto it = options.find("printer-make-and-model"); it != options.end()) p.model = it->second;

  if (any_offline(reasons)) {
    p.state = PrinterState::Offline;
  } else if (auto it = options.find("printer-state"); it != options.end()) {
    p.state = state_from_number(parse_i32(it->second));
  } else {
    p.state = PrinterState::Unknown;
  }
  p.alerts = drop_error_alerts_when_healthy(p.state, alerts_from_reasons(reasons));
  p.make = first_word(p.model);
  p.is_default = default_name && *default_name == p.name;
  return p;
}

// Returns the trimmed text between the first and second colon, e.g. "destination: Office" gives
// "Office"; output with no colon gives none.
std::optional<std::string> default_from_lpstat(std::string_view output) {
  const auto colon = output.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));
  return std::string(util::trim(rest));
}

// Each line of lpstat -e names a queue, and each queue is built from its own lpoptions call, with
// the default taken from lpstat -d when that succeeds. The call fails only if lpstat -e fails or,
// for an empty list, the running check fails or says no.
PrintResult<std::vector<Printer>> lpstat_query_printers() {
  auto names = run_cups_command("lpstat", {"-e"});
  if (!names) return util::Err(std::move(names).error());
  std::optional<std::string> default_name;
  if (auto d = run_cups_command("lpstat", {"-d"})) default_name = default_from_lpstat(*d);

  std::vector<Printer> printers;
  std::string_view rest = *names;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = util::trim(line);
    if (line.empty()) continue;
    printers.push_back(printer_from_lpoptions(line, default_name));
  }
  // lpstat lists nothing, successfully, also when it reached no spooler at all: a spooler that
  // is away (restarting) is not one without printers, so ask whether one answered.
  if (printers.empty()) {
    auto running = run_cups_command("lpstat", {"-r"});
    if (!running) return util::Err(std::move(running).error());
    // Any output without this exact phrase is treated as a stopped spooler.
    if (running->find("scheduler is running") == std::string::npos) {
      return util::Err(PrintError("the spooler is not running"));
    }
  }
  return printers;
}

}  // namespace kelvra_core::printing::cups
