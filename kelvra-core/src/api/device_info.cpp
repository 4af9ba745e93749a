/*
 * Builds a DeviceInfo's JSON object, writing each absent optional as a JSON null.
 */
#include "kelvra/core/api/device_info.hpp"

#include <nlohmann/json.hpp>

namespace kelvra_core::api {

namespace {
// Keeps the key present with null, rather than leaving it out.
nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
}  // namespace

nlohmann::json device_info_to_json(const DeviceInfo& device) {
  return {
      {"platform", device.platform},
      {"hostname", or_null(device.hostname)},
      {"os_version", or_null(device.os_version)},
      {"agent_version", device.agent_version},
      {"install_id", device.install_id},
      {"suggested_name", or_null(device.suggested_name)},
  };
}

}  // namespace kelvra_core::api
