/*
 * Decides whether a release address may be opened and in what form. It checks in a fixed order: a
 * byte screen, an https scheme, an authority without user info, a port that is absent or 443, a
 * plain host name, then a path free of encoded dots and literal "/../". It then compares the
 * lower-cased host with the configured hosts. The returned address is rebuilt from the normalised
 * parts with the port dropped, so the string that passed the check is exactly the one opened.
 */
#include "kelvra/agent/main/update_url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "kelvra/core/util/build_config.hpp"

namespace kelvra_agent::main {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for every byte; only ASCII letters change
  // in the default locale.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains_ci(std::string_view text, std::string_view needle) {
  return lower(text).find(lower(needle)) != std::string::npos;
}

// Resolves "." and ".." segments as a browser does; "/a/b/.." gives "/a/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  // Callers pass only non-empty paths starting with '/'; the empty path is turned into "/" before
  // this is called.
  size_t start = 1;  // path begins with '/'
  while (true) {
    size_t slash = path.find('/', start);
    std::string segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    bool last = slash == std::string_view::npos;
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      // A final ".." or "." leaves an empty last segment, so the result ends in '/': "/a/b/."
      // gives "/a/b/", and "/.." gives "/".
      if (last) out.emplace_back();
    } else if (segment == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  return result.empty() ? "/" : result;
}

}  // namespace

ReleaseHosts built_in_release_hosts() {
  return ReleaseHosts{kelvra_core::util::build::kReleaseDownloadHost, kelvra_core::util::build::kCodeHost};
}

std::optional<std::string> checked_update_url(std::string_view url, const ReleaseHosts& hosts) {
  // Browsers strip these before parsing; an address carrying them is not what it seems.
  for (unsigned char c : url) {
    // Refuses control bytes, space, DEL, backslash and every non-ASCII byte before any parsing.
    if (c <= 0x20 || c == 0x7f || c == '\\' || c >= 0x80) return std::nullopt;
  }
  auto colon = url.find(':');
  // The scheme is compared lower-cased, so "HTTPS:" passes.
  if (colon == std::string_view::npos || lower(url.substr(0, colon)) != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The authority ends at the first '/', '?' or '#'; with none, the whole rest is the authority
  // and the path is empty.
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user name or password

  std::string_view host = authority;
  // The last colon splits the port; bracketed IPv6 hosts are refused just below.
  if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    // An empty port or the default one is no port.
    std::string_view digits = port;
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are stripped: "host:0443" and "host:" pass as the default port, while
    // "host:8443" is refused.
    if (!port.empty() && digits != "443") return std::nullopt;
    host = authority.substr(0, port_colon);
  }
  // A '%' would be a percent-encoded host and '[' an IPv6 literal; both are refused.
  if (host.empty() || host.find('%') != std::string_view::npos || host.front() == '[') return std::nullopt;
  std::string normal_host = lower(host);
  // A trailing dot would be another spelling of the same host, so it cannot stand in for a
  // configured one.
  if (normal_host.back() == '.') return std::nullopt;

  size_t path_end = after.find_first_of("?#");
  std::string_view path = after.substr(0, path_end);
  std::string_view tail = path_end == std::string_view::npos ? std::string_view{} : after.substr(path_end);
  // A browser treats "%2e" as a dot in a dot segment; such a path is refused rather than guessed.
  if (contains_ci(path, "%2e")) return std::nullopt;
  // A literal "/../" is refused, but a final "/.." or any "/./" is resolved below.
  if (path.find("/../") != std::string_view::npos) return std::nullopt;
  std::string normal_path = path.empty() ? "/" : remove_dot_segments(path);

  // An empty configured host never matches.
  bool on_download_site = !hosts.download_host.empty() && normal_host == lower(hosts.download_host);
  bool on_code_site = !hosts.code_host.empty() && normal_host == lower(hosts.code_host) &&
                      normal_path.starts_with("/olvenmark/kelvra/releases/");
  if (!on_download_site && !on_code_site) return std::nullopt;
  // The query and fragment are kept verbatim after the normalised host and path.
  return "https://" + normal_host + normal_path + std::string(tail);
}

}  // namespace kelvra_agent::main
