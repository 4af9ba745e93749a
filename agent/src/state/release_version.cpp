/*
 * Parses version strings of the form MAJOR.MINOR.PATCH, with optional -pre-release and +build
 * identifiers, and orders them, so that is_newer_release can compare a release with kAgentVersion.
 * Parsing strips the build part first, then the pre-release part, then reads the three numbers.
 * Any malformed part rejects the whole string. Comparison goes by the three numbers, then by
 * pre-release identifiers, then by build identifiers.
 */
#include "kelvra/agent/state/release_version.hpp"

#include <utility>

#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/util/text.hpp"

namespace kelvra_agent::state {

namespace util = kelvra_core::util;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused ("01" fails) but a lone "0" is accepted.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Stops before v * 10 + d could pass 64 bits, so an overlong number gives nullopt instead of
    // wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> parts;
  for (;;) {
    const auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!identifier_chars(part)) return std::nullopt;
    // An empty part, as in "rc..1" or a trailing dot, already failed identifier_chars. Leading
    // zeros in numeric parts are refused only for pre-release identifiers; build identifiers keep
    // them.
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Numeric identifiers by value, then the longer (more leading zeros) later.
int compare_numeric(const std::string& a, const std::string& b) {
  const auto ta = a.find_first_not_of('0'), tb = b.find_first_not_of('0');
  std::string_view va = ta == std::string::npos ? "" : std::string_view(a).substr(ta);
  std::string_view vb = tb == std::string::npos ? "" : std::string_view(b).substr(tb);
  // After the zeros are stripped, a longer digit string is the larger value, and equal lengths
  // compare lexically like values, so nothing is parsed and nothing can overflow. For example,
  // "10" against "9" is decided by length.
  if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
  if (int c = va.compare(vb)) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one in the same position.
      c = na ? -1 : 1;
    } else {
      const int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c) return c;
  }
  // When every shared position is equal, the shorter list ranks lower: rc.1 < rc.1.1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<SemVer> parse_release_version(std::string_view text) {
  // Surrounding whitespace goes first, and then any number of leading 'v' or 'V', so " vV1.2.3"
  // parses.
  std::string_view s = util::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  SemVer v;
  // The build part is cut at the first '+' before the dash is searched for, so a '-' inside build
  // identifiers is not taken as a pre-release start: "1.0.0+a-b" has build ["a-b"] and no
  // pre-release.
  const auto plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(s.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    s = s.substr(0, plus);
  }
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(s.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    s = s.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(s.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return v;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version without pre-release identifiers ranks above one with them: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // Build identifiers also take part in the order here. A version without build identifiers ranks
  // below one with them, so 1.0.0+1 counts as newer than 1.0.0.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

bool is_newer_release(std::string_view version) {
  auto release = parse_release_version(version);
  auto own = parse_release_version(kAgentVersion);
  // If either string fails to parse, the result is false, so an own version that cannot be parsed
  // never leads to an offer.
  return release && own && compare_versions(*release, *own) > 0;
}

}  // namespace kelvra_agent::state
