#include "kelvra/agent/shell/assets.hpp"

namespace kelvra_agent::shell {
namespace generated {
struct AssetEntry {
  std::string_view name;
  std::string_view bytes;
  std::string_view mime_type;
};
extern const AssetEntry kAssets[];
extern const int kAssetCount;
}  // namespace generated

std::optional<Asset> find_asset(std::string_view path) {
  for (int i = 0; i < generated::kAssetCount; ++i) {
    if (generated::kAssets[i].name == path) return Asset{generated::kAssets[i].bytes, generated::kAssets[i].mime_type};
  }
  return std::nullopt;
}

std::string_view content_security_policy() {
  // The policy the page was written for, plus what it never needs: a <base> element, form
  // submissions and plug-in objects.
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "base-uri 'none'; form-action 'none'; object-src 'none'";
}

}  // namespace kelvra_agent::shell
