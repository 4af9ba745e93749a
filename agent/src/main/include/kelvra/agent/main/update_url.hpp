#pragma once
// The check of a release's download address before the tray's "update" item opens it.
#include <optional>
#include <string>
#include <string_view>

namespace kelvra_agent::main {

// The release download site and the code-hosting site (settings of the build).
struct ReleaseHosts {
  std::string download_host;
  std::string code_host;
};

ReleaseHosts built_in_release_hosts();

// The address as a browser would open it, when it may be opened: an absolute https URL with
// no port but the default, no user name or password, no "/../" and no percent-encoded dot
// segment or backslash in its path, on the download host (any path) or on the code host under
// "/olvenmark/kelvra/releases/". Otherwise nothing. The scheme and host are lower-cased, the
// default port dropped and "." and ".." segments resolved, so what is checked is what opens.
std::optional<std::string> checked_update_url(std::string_view url, const ReleaseHosts& hosts);

}  // namespace kelvra_agent::main
