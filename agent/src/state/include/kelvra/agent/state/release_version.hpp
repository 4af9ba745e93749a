#pragma once
// Release versions as the service writes them: parsed and ordered by SemVer precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra_agent::state {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
std::optional<SemVer> parse_release_version(std::string_view text);
// Orders two versions: pre-release by SemVer precedence, then build metadata.
int compare_versions(const SemVer& a, const SemVer& b);
// Whether `version` is later than this agent's own.
bool is_newer_release(std::string_view version);

}  // namespace kelvra_agent::state
