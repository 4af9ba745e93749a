#pragma once
// The user's texts: written in Turkish in the code and translated just before they are shown,
// from the table of ui/strings.json built into the program (the page carries the same file).
#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvra/agent/platform/environment.hpp"

namespace kelvra_agent::state {

// The title of every desktop notification (the product's name, not translated).
inline constexpr std::string_view kNotificationTitle = "Kelvra";

// Turkish source text -> language code -> translation.
using TranslationTable = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// The built-in bytes of strings.json.
std::string_view builtin_strings_json();

// Parses a strings.json text; an unreadable text gives an empty table.
TranslationTable load_translations(std::string_view json_text);

// The language of the first preferred tag: "tr", "en", "de", "fr", "es" or "ar" ("en" for
// anything else or nothing).
std::string detect_ui_language(const std::vector<std::string>& preferred_tags);

// Worked out once per process, from the user's preferred languages (the platform layer reads
// them from the process environment).
const std::string& ui_language();
// The built-in table, parsed once per process.
const TranslationTable& translations();

// One placeholder value: a text or a whole number.
struct TrArg {
  TrArg(std::string_view name, std::string_view value) : name(name), value(value) {}
  TrArg(std::string_view name, const std::string& value) : name(name), value(value) {}
  TrArg(std::string_view name, const char* value) : name(name), value(value) {}
  template <std::integral I>
  TrArg(std::string_view name, I value) : name(name), value(std::to_string(value)) {}
  std::string_view name;
  std::string value;
};

// The translation of a Turkish text into `language` from `table`; the text itself when
// there is none ("tr" never looks at the table).
std::string translate(const TranslationTable& table, std::string_view language, std::string_view text);
// Fills every "{name}" of the translated text, pair after pair, left to right.
std::string translate_args(const TranslationTable& table, std::string_view language, std::string_view text,
                           std::initializer_list<TrArg> args);

// An outside text (an e-mail, a name, a printer, a version the service sends) as it goes into a
// sentence: between FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE, so its own direction marks
// (a right-to-left override) stay inside it and the sentence around it reads as written.
std::string isolated(std::string_view outside);

// translate / translate_args with the built-in table and ui_language().
std::string tr(std::string_view text);
std::string tr_args(std::string_view text, std::initializer_list<TrArg> args);

}  // namespace kelvra_agent::state
