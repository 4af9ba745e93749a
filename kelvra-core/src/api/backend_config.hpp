#pragma once
// The service settings: the project's base address and its anonymous API key.
#include <string>
#include <string_view>
#include <tuple>

#include "util/json_decode.hpp"

namespace kelvra_core::api {

struct BackendConfig {
  std::string supabase_url;
  std::string anon_key;

  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

// How the record is named in decoder messages.
inline constexpr std::string_view backend_config_expecting = "struct BackendConfig";

}  // namespace kelvra_core::api

template <>
struct kelvra_core::util::json::RecordSpec<kelvra_core::api::BackendConfig> {
  static constexpr std::string_view name = "BackendConfig";
  static constexpr auto fields =
      std::make_tuple(json::field("supabase_url", &kelvra_core::api::BackendConfig::supabase_url),
                      json::field("anon_key", &kelvra_core::api::BackendConfig::anon_key));
};
