#pragma once
// How an account's realtime channel is reached; stored with the account.
#include <string>

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::api {

struct RealtimeConfig {
  std::string url;    // the realtime service's base address
  std::string key;    // the key the realtime connection presents
  std::string topic;  // the account's channel topic
  friend bool operator==(const RealtimeConfig&, const RealtimeConfig&) = default;
};

}  // namespace kelvra_core::api

template <>
struct kelvra_core::util::json::RecordSpec<kelvra_core::api::RealtimeConfig> {
  using T = kelvra_core::api::RealtimeConfig;
  static constexpr std::string_view name = "RealtimeConfig";
  static constexpr auto fields =
      std::make_tuple(field("url", &T::url), field("key", &T::key), field("topic", &T::topic));
};
