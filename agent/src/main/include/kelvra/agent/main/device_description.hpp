#pragma once
// The description of this computer sent with heartbeats and pairing requests, and the
// installation id that identifies this installation across restarts.
#include <filesystem>
#include <string>

#include "kelvra/core/api/device_info.hpp"
#include "kelvra/agent/main/setup_error.hpp"
#include "kelvra/agent/platform/environment.hpp"
#include "kelvra/agent/platform/system_info.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::main {

// The computer name: COMPUTERNAME, else the system's computer name (trimmed), else
// HOSTNAME; the first source present decides, and an empty value means no name.
std::optional<std::string> computer_name(const platform::Environment& env, const platform::SystemInfo& system);

// "<OS name> <product version>", or nothing when the system does not say.
std::optional<std::string> os_version(const platform::SystemInfo& system);

// A new version-4 UUID in lower-case hyphenated form, from the OS random source.
std::string new_install_id();

// data_dir/install_id trimmed; when missing or blank, a new id written there (no line end).
kelvra_core::util::Result<std::string, SetupError> load_or_create_install_id(const std::filesystem::path& data_dir);

kelvra_core::util::Result<kelvra_core::api::DeviceInfo, SetupError> describe_device(
    const std::filesystem::path& data_dir, const platform::Environment& env, const platform::SystemInfo& system);

}  // namespace kelvra_agent::main
