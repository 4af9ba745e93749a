/*
 * Decodes pairing records: a session from raw text, and the pairing poll, an enum tagged by its
 * "state" member. The poll decoder scans the object's members once to find and check that tag,
 * then builds the matching variant. Only the paired variant carries data, and it reads that data
 * from the same object the tag sits in.
 */
#include "kelvra/core/api/pairing_records.hpp"

#include <algorithm>

namespace kelvra_core::api {

util::json::Decoded<Session> session_from_text(std::string_view text) {
  return util::json::decode_text<Session>(text);
}

}  // namespace kelvra_core::api

namespace kelvra_core::util::json {

Decoded<api::PairingPoll> Decoder<api::PairingPoll>::decode(const Json& value, const Context& ctx) {
  // These are the accepted tags; the same list is shown in the error when an unknown name appears.
  static const std::vector<std::string_view> kStates = {"waiting", "expired", "unknown", "collected", "paired"};
  if (!value.is_object()) return Err(invalid_type(value, "internally tagged enum PairingPoll"));
  // The state is checked where it stands among the members; a paired result's fields after.
  std::optional<std::string_view> state;
  std::optional<DecodeError> error;
  // Members other than "state" are passed over; returning false stops the scan, so the first
  // problem met (a second "state", a non-string or an unknown name) is the one reported.
  bool ok = for_each_member(value, ctx, [&](const std::string& key, const Json& member) {
    if (key != "state") return true;
    if (state) error = duplicate_field(key);
    else if (!member.is_string()) error = invalid_type(member, "variant identifier");
    else if (std::ranges::find(kStates, member.get_ref<const std::string&>()) == kStates.end())
      error = unknown_variant(member.get_ref<const std::string&>(), kStates);
    else state = member.get_ref<const std::string&>();
    return !error;
  });
  if (!ok) return Err(std::move(*error));
  if (!state) return Err(missing_field("state"));
  const std::string_view name = *state;
  if (name == "waiting") return api::PairingPoll(api::PairingPoll::Waiting{});
  if (name == "expired") return api::PairingPoll(api::PairingPoll::Expired{});
  if (name == "unknown") return api::PairingPoll(api::PairingPoll::Unknown{});
  if (name == "collected") return api::PairingPoll(api::PairingPoll::Collected{});
  if (name == "paired") {
    // The whole object, tag included, goes to the result decoder, so a paired result's fields sit
    // beside "state" rather than under a nested key.
    auto result = decode_value<api::PairingResult>(value, ctx);
    if (!result) return Err(std::move(result).error());
    return api::PairingPoll(api::PairingPoll::Paired{std::move(result).value()});
  }
  return Err(unknown_variant(name, kStates));
}

}  // namespace kelvra_core::util::json
