/*
 * Translates the agent's Turkish source texts into the UI language. The language is chosen once
 * from the first preferred language tag, and the table is parsed once from the built-in strings
 * JSON. tr and tr_args look texts up by their Turkish wording and fall back to it when no
 * translation exists. isolated wraps inserted values in Unicode bidi isolates so that
 * mixed-direction text keeps its order.
 */
#include "kelvra/agent/state/texts.hpp"

#include <nlohmann/json.hpp>

#include "kelvra/agent/platform/preferred_languages.hpp"
#include "kelvra/core/util/log.hpp"

namespace kelvra_agent::state {

namespace {

constexpr std::string_view kLanguages[] = {"tr", "en", "de", "fr", "es", "ar"};

}  // namespace

TranslationTable load_translations(std::string_view json_text) {
  TranslationTable table;
  // Parsing without exceptions: bad JSON yields a discarded value, which is not an object, so the
  // table stays empty.
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object()) {
    kelvra_core::util::log::warn("kelvra_agent::state", "strings.json unreadable; texts stay Turkish");
    return table;
  }
  for (const auto& [key, entry] : doc.items()) {
    // Entries that are not objects and texts that are not strings are skipped. A key whose object
    // holds no strings still gets an empty entry.
    if (!entry.is_object()) continue;
    auto& languages = table[key];
    for (const auto& [language, text] : entry.items()) {
      if (text.is_string()) languages.emplace(language, text.get<std::string>());
    }
  }
  return table;
}

std::string detect_ui_language(const std::vector<std::string>& preferred_tags) {
  // Only the first tag counts. It is cut at its first '-' or '_' and lowercased: ["de-AT", "fr"]
  // gives "de", while ["pt-BR", "fr"] gives "en" even though a later tag is known.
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

const std::string& ui_language() {
  // A function-local static is detected once, on first use, and initialized thread-safely, so a
  // change of system language takes effect only after a restart.
  static const std::string language = detect_ui_language(platform::preferred_languages(platform::process_environment()));
  return language;
}

const TranslationTable& translations() {
  static const TranslationTable table = load_translations(builtin_strings_json());
  return table;
}

std::string translate(const TranslationTable& table, std::string_view language, std::string_view text) {
  // Turkish is the source language, so it needs no lookup.
  if (language == "tr") return std::string(text);
  auto entry = table.find(std::string(text));
  if (entry == table.end()) return std::string(text);
  auto translated = entry->second.find(std::string(language));
  if (translated == entry->second.end()) return std::string(text);
  return translated->second;
}

std::string translate_args(const TranslationTable& table, std::string_view language, std::string_view text,
                           std::initializer_list<TrArg> args) {
  // Each argument replaces every {name} in the translated text, in argument order. The scan
  // resumes after each inserted value, so that argument's own placeholder inside its value is not
  // expanded again, though a later argument can still replace inside it.
  std::string out = translate(table, language, text);
  for (const TrArg& arg : args) {
    std::string placeholder;
    placeholder.reserve(arg.name.size() + 2);
    placeholder.append(1, '{').append(arg.name).append(1, '}');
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

std::string isolated(std::string_view outside) {
  // U+2066..U+2068 open an isolate and U+2069 closes one (three bytes each, E2 81 A6..A9). The
  // text's own isolates are balanced so that the last mark closes ours: a stray closer would end
  // it early, one left open would run on past it. Embeddings and overrides inside end with it.
  constexpr std::string_view kFirstStrongIsolate = "\u2068";
  constexpr std::string_view kPopDirectionalIsolate = "\u2069";
  std::string out;
  out.reserve(outside.size() + kFirstStrongIsolate.size() + kPopDirectionalIsolate.size());
  out.append(kFirstStrongIsolate);
  std::size_t open = 0;
  for (std::size_t i = 0; i < outside.size(); ++i) {
    // Only the three-byte sequences E2 81 A6..A9 count as isolate marks. The i + 2 bound keeps the
    // look-ahead inside the text.
    const bool mark = i + 2 < outside.size() && outside[i] == '\xE2' && outside[i + 1] == '\x81';
    const auto last = mark ? static_cast<unsigned char>(outside[i + 2]) : 0;
    if (last >= 0xA6 && last <= 0xA8) {
      ++open;
    } else if (last == 0xA9) {
      if (open == 0) {
        i += 2;  // closes nothing of its own: dropped
        continue;
      }
      --open;
    }
    out.push_back(outside[i]);
  }
  for (; open > 0; --open) out.append(kPopDirectionalIsolate);
  out.append(kPopDirectionalIsolate);
  return out;
}

std::string tr(std::string_view text) {
  // Turkish skips loading the table entirely.
  if (ui_language() == "tr") return std::string(text);
  return translate(translations(), ui_language(), text);
}

std::string tr_args(std::string_view text, std::initializer_list<TrArg> args) {
  // An empty table is enough for Turkish, because only the placeholder filling has work to do.
  if (ui_language() == "tr") return translate_args(TranslationTable{}, "tr", text, args);
  return translate_args(translations(), ui_language(), text, args);
}

}  // namespace kelvra_agent::state
