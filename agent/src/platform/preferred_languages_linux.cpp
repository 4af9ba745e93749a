#include "kelvra/agent/platform/preferred_languages.hpp"

#include <optional>
#include <string_view>

namespace kelvra_agent::platform {

namespace {

// A locale name (language[_territory][.codeset][@modifier]) as a language tag, or nothing for
// the C and POSIX locales and empty names.
std::optional<std::string> language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::vector<std::string> preferred_languages(const Environment& env) {
  std::vector<std::string> languages;
  if (auto list = env.get("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      if (auto tag = language_tag(rest.substr(0, colon))) languages.push_back(std::move(*tag));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    if (!languages.empty()) return languages;
  }
  // The locale that governs messages: the first of these that is set wins, even when it is C.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.get(name);
    if (!value || value->empty()) continue;
    if (auto tag = language_tag(*value)) languages.push_back(std::move(*tag));
    break;
  }
  return languages;
}

}  // namespace kelvra_agent::platform
