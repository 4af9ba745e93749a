/*
 * Checks that a device's info becomes one compact JSON object whose six members come out sorted by
 * name, with absent values written as null.
 */
#include "kelvra/core/api/device_info.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::api {
namespace {

TEST(DeviceInfoJson, WritesSixMembersInByteOrderWithNulls) {
  DeviceInfo device{"linux", std::nullopt, "Linux 12", "0.2.3", "id-1", std::nullopt};
  // The compact form has no spaces, so the whole text is compared byte for byte, member order
  // included.
  EXPECT_EQ(util::json::to_compact_string(device_info_to_json(device)),
            R"({"agent_version":"0.2.3","hostname":null,"install_id":"id-1","os_version":"Linux 12",)"
            R"("platform":"linux","suggested_name":null})");
}

}  // namespace
}  // namespace kelvra_core::api
