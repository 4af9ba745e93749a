/*
 * Checks preferred_languages against a table of environments. The cases show that a colon list in
 * LANGUAGE wins when it names any language other than C or POSIX; otherwise the first set,
 * non-empty one of LC_ALL, LC_MESSAGES and LANG decides. Underscores become hyphens, a codeset or
 * modifier is dropped, and a C or POSIX locale gives an empty list.
 */
#include "kelvra/agent/platform/preferred_languages.hpp"

#include <gtest/gtest.h>

#include "fixed_environment.hpp"

namespace kelvra_agent::platform {
namespace {

using kelvra_agent::platform::FixedEnvironment;


// Builds a FixedEnvironment holding just the case's variables.
FixedEnvironment env(std::map<std::string, std::string> variables) {
  FixedEnvironment e;
  e.variables = std::move(variables);
  return e;
}

TEST(PreferredLanguages, FromLanguageListElseTheMessagesLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {{{"LANG", "fr"}}, {"fr"}},
      {{{"LANG", "de.UTF-8"}}, {"de"}},
      {{{"LANGUAGE", "pt_BR:de:en"}, {"LANG", "fr_FR.UTF-8"}}, {"pt-BR", "de", "en"}},
      {{{"LANGUAGE", ":de::"}}, {"de"}},
      // A list that names no language leaves the choice to the locale.
      {{{"LANGUAGE", ""}, {"LANG", "es_ES.UTF-8"}}, {"es-ES"}},
      {{{"LANGUAGE", "C:POSIX"}, {"LANG", "es_ES.UTF-8"}}, {"es-ES"}},
      {{{"LANGUAGE", "C:ar"}}, {"ar"}},
      {{{"LANGUAGE", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANGUAGE", "POSIX.UTF-8:C.utf8:C@euro"}, {"LANG", "tr_TR"}}, {"tr-TR"}},
      // The first locale variable that is set decides, as for the program's own messages.
      {{{"LC_ALL", "tr_TR.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, {"tr-TR"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, {"de-DE"}},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "C"}}, {}},
  };
  // An empty env map must give an empty list, as the first row shows.
  for (const auto& c : cases) {
    std::string shown;
    // The case's variables go into the failure message, so a failing row can be told from the
    // others.
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(preferred_languages(env(c.env)), c.languages) << shown;
  }
}

}  // namespace
}  // namespace kelvra_agent::platform
