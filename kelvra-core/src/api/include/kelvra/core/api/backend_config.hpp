#pragma once
// Where the service is and the anonymous key every call presents (the form of config.json).
#include <string>

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::api {

struct BackendConfig {
  std::string supabase_url;  // base address of the service project, used unchanged
  std::string anon_key;      // sent in the `apikey` header of every service call
  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

}  // namespace kelvra_core::api

template <>
struct kelvra_core::util::json::RecordSpec<kelvra_core::api::BackendConfig> {
  using T = kelvra_core::api::BackendConfig;
  static constexpr std::string_view name = "BackendConfig";
  static constexpr auto fields = std::make_tuple(field("supabase_url", &T::supabase_url), field("anon_key", &T::anon_key));
};
