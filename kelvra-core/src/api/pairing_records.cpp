#include "kelvra/core/api/pairing_records.hpp"

namespace kelvra_core::api {

util::json::Decoded<Session> session_from_text(std::string_view text) {
  return util::json::decode_text<Session>(text);
}

}  // namespace kelvra_core::api

namespace kelvra_core::util::json {

Decoded<api::PairingPoll> Decoder<api::PairingPoll>::decode(const Json& value, const Context& ctx) {
  static const std::vector<std::string_view> kStates = {"waiting", "expired", "unknown", "collected", "paired"};
  if (!value.is_object()) return Err(invalid_type(value, "internally tagged enum PairingPoll"));
  const auto& object = value.get_ref<const Json::object_t&>();
  if (ctx.duplicates) {
    if (auto it = ctx.duplicates->find(&object); it != ctx.duplicates->end()) {
      for (const auto& key : it->second) {
        if (key == "state") return Err(duplicate_field(key));
      }
    }
  }
  auto state = object.find("state");
  if (state == object.end()) return Err(missing_field("state"));
  if (!state->second.is_string()) return Err(invalid_type(state->second, "variant identifier"));
  const auto& name = state->second.get_ref<const Json::string_t&>();
  if (name == "waiting") return api::PairingPoll(api::PairingPoll::Waiting{});
  if (name == "expired") return api::PairingPoll(api::PairingPoll::Expired{});
  if (name == "unknown") return api::PairingPoll(api::PairingPoll::Unknown{});
  if (name == "collected") return api::PairingPoll(api::PairingPoll::Collected{});
  if (name == "paired") {
    auto result = decode_value<api::PairingResult>(value, ctx);
    if (!result) return Err(std::move(result).error());
    return api::PairingPoll(api::PairingPoll::Paired{std::move(result).value()});
  }
  return Err(unknown_variant(name, kStates));
}

}  // namespace kelvra_core::util::json
