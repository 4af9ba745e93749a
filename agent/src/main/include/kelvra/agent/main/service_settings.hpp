#pragma once
// config.json: the service address and anonymous key, with the build's defaults when the
// file cannot be read at all.
#include <filesystem>

#include "kelvra/core/api/backend_config.hpp"
#include "kelvra/agent/main/setup_error.hpp"
#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

// "invalid config.json", with the parse error as its cause.
SetupError invalid_config_error(const kelvra_core::util::json::DecodeError& parse_error);

// The defaults given when the agent was built (empty in an unconfigured build).
kelvra_core::api::BackendConfig built_in_backend_config();

// Parses the bytes of config.json: one object with the two string members (others ignored,
// none repeated) or an array of the two strings, and nothing but white space after it.
kelvra_core::util::Result<kelvra_core::api::BackendConfig, SetupError> parse_backend_config(std::string_view bytes);

// Reads data_dir/config.json; an unreadable or missing file gives the built-in defaults.
kelvra_core::util::Result<kelvra_core::api::BackendConfig, SetupError> read_backend_config(
    const std::filesystem::path& data_dir);

}  // namespace kelvra_agent::main
