#pragma once
// The description of this computer sent with every heartbeat and pairing request.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace kelvra_core::api {

struct DeviceInfo {
  std::string platform;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::string agent_version;
  std::string install_id;
  std::optional<std::string> suggested_name;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// All six members, absent ones as null; a json object writes its keys in ascending order.
nlohmann::json device_info_to_json(const DeviceInfo& device);

}  // namespace kelvra_core::api
