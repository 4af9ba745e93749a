#include "kelvra/agent/shell/assets.hpp"

#include "kelvra/agent/state/texts.hpp"

namespace kelvra_agent::shell {
namespace page {
std::string_view index_html();
std::string_view app_js();
std::string_view style_css();
std::string_view icon_png();
}  // namespace page

namespace {
struct AssetEntry {
  std::string_view name;
  std::string_view (*bytes)();
  std::string_view mime_type;
};

constexpr AssetEntry kAssets[] = {
    {"index.html", page::index_html, "text/html; charset=utf-8"},
    {"app.js", page::app_js, "text/javascript; charset=utf-8"},
    {"style.css", page::style_css, "text/css; charset=utf-8"},
    {"strings.json", state::builtin_strings_json, "application/json"},
    {"icon.png", page::icon_png, "image/png"},
};
}  // namespace

std::optional<Asset> find_asset(std::string_view path) {
  for (const auto& asset : kAssets) {
    if (asset.name == path) return Asset{asset.bytes(), asset.mime_type};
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
