#pragma once
// config.json: the service address and anonymous key, with the build's defaults when the
// file cannot be read at all.
#include <filesystem>
#include <optional>
#include <string>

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

// Reads data_dir/config.json; an unreadable or missing file gives the built-in defaults
// (`from_file` tells which). A damaged file's error has the file's path and the fault as cause.
kelvra_core::util::Result<kelvra_core::api::BackendConfig, SetupError> read_backend_config(
    const std::filesystem::path& data_dir, bool* from_file = nullptr);

std::filesystem::path config_file(const std::filesystem::path& data_dir);

// The log's line for settings with which the window says "Setup isn't complete": the setting at
// fault and why, with `source` (where the settings came from); nothing when they are complete.
std::optional<std::string> incomplete_setup_reason(const kelvra_core::api::BackendConfig& config,
                                                   const std::string& source);

}  // namespace kelvra_agent::main
