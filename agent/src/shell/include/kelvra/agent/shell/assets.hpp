#pragma once
// The page's files, built into the program.
#include <optional>
#include <string_view>

namespace kelvra_agent::shell {

struct Asset {
  std::string_view bytes;
  std::string_view mime_type;
};

// The asset at `path` ("index.html", "app.js", ...), or nothing.
std::optional<Asset> find_asset(std::string_view path);

// The content-security policy sent with every asset.
std::string_view content_security_policy();

}  // namespace kelvra_agent::shell
