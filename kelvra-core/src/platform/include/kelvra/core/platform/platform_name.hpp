#pragma once
// The name this build gives its platform: in the device description ("platform"), in
// "{Name} {version}" of the OS version, and in the user-agent "(name)".
#include <string_view>

namespace kelvra_core::platform {

#if defined(__APPLE__)
inline constexpr std::string_view kPlatformName = "macos";
inline constexpr std::string_view kOsDisplayName = "macOS";
#else
inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::string_view kOsDisplayName = "Linux";
#endif

}  // namespace kelvra_core::platform
