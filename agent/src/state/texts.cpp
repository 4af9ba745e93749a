#include "kelvra/agent/state/texts.hpp"

#include <nlohmann/json.hpp>

#include "kelvra/core/util/log.hpp"

namespace kelvra_agent::state {

namespace {

constexpr std::string_view kLanguages[] = {"tr", "en", "de", "fr", "es", "ar"};

bool usable_locale(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != "C" && *value != "POSIX";
}

// "de_AT.UTF-8@euro" -> "de_AT": a locale name without its codeset and modifier.
std::string locale_tag(std::string_view locale) {
  return std::string(locale.substr(0, locale.find_first_of(".@")));
}

}  // namespace

TranslationTable load_translations(std::string_view json_text) {
  TranslationTable table;
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object()) {
    kelvra_core::util::log::warn("kelvra_agent::state", "strings.json unreadable; texts stay Turkish");
    return table;
  }
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    auto& languages = table[key];
    for (const auto& [language, text] : entry.items()) {
      if (text.is_string()) languages.emplace(language, text.get<std::string>());
    }
  }
  return table;
}

std::string detect_ui_language(const std::vector<std::string>& preferred_tags) {
  if (preferred_tags.empty()) return "en";
  const std::string& tag = preferred_tags.front();
  std::string part = tag.substr(0, tag.find_first_of("-_"));
  for (char& c : part) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : kLanguages) {
    if (part == known) return part;
  }
  return "en";
}

std::vector<std::string> preferred_languages(const platform::Environment& env) {
  std::vector<std::string> tags;
  if (auto language = env.get("LANGUAGE"); usable_locale(language)) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string_view item = rest.substr(0, colon);
      if (!item.empty()) tags.push_back(locale_tag(item));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!tags.empty()) return tags;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.get(name);
    if (value && !value->empty()) {
      if (usable_locale(value)) tags.push_back(locale_tag(*value));
      break;
    }
  }
  return tags;
}

const std::string& ui_language() {
  static const std::string language = detect_ui_language(preferred_languages(platform::process_environment()));
  return language;
}

const TranslationTable& translations() {
  static const TranslationTable table = load_translations(builtin_strings_json());
  return table;
}

std::string translate(const TranslationTable& table, std::string_view language, std::string_view text) {
  if (language == "tr") return std::string(text);
  auto entry = table.find(std::string(text));
  if (entry == table.end()) return std::string(text);
  auto translated = entry->second.find(std::string(language));
  if (translated == entry->second.end()) return std::string(text);
  return translated->second;
}

std::string translate_args(const TranslationTable& table, std::string_view language, std::string_view text,
                           std::initializer_list<TrArg> args) {
  std::string out = translate(table, language, text);
  for (const TrArg& arg : args) {
    const std::string placeholder = "{" + std::string(arg.name) + "}";
    std::string filled;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = out.find(placeholder, from);
      if (at == std::string::npos) break;
      filled.append(out, from, at - from);
      filled += arg.value;
      from = at + placeholder.size();
    }
    filled.append(out, from);
    out = std::move(filled);
  }
  return out;
}

std::string tr(std::string_view text) {
  if (ui_language() == "tr") return std::string(text);
  return translate(translations(), ui_language(), text);
}

std::string tr_args(std::string_view text, std::initializer_list<TrArg> args) {
  if (ui_language() == "tr") return translate_args(TranslationTable{}, "tr", text, args);
  return translate_args(translations(), ui_language(), text, args);
}

}  // namespace kelvra_agent::state
