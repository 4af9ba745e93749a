#pragma once
// The user's preferred languages, most preferred first, as language tags ("de-AT", "fr").
#include <string>
#include <vector>

#include "kelvra/agent/platform/environment.hpp"

namespace kelvra_agent::platform {

// Linux: the LANGUAGE list (colon-separated), else the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty. Locale names lose their codeset and modifier and "_" becomes "-"
// ("de_AT.UTF-8@euro" gives "de-AT"); C and POSIX name no language. Empty when none is known.
std::vector<std::string> preferred_languages(const Environment& env);

}  // namespace kelvra_agent::platform
