#pragma once
// Records received when a computer is paired with an account, when a user signs in and when
// an engine asks for its session. Plain values that own their texts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kelvra/core/api/realtime_config.hpp"
#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/one_of.hpp"

namespace kelvra_core::api {

// The outcome of every successful pairing.
struct PairingResult {
  std::string computer_id;
  std::string computer_name;
  std::string device_token;
  RealtimeConfig realtime;
  std::optional<std::string> email;
  friend bool operator==(const PairingResult&, const PairingResult&) = default;
};

// The session within which a typed pairing code is checked.
struct PairingSession {
  std::string session_id;
  std::string session_secret;
  std::string expires_at;
  std::uint32_t max_attempts = 0;
  friend bool operator==(const PairingSession&, const PairingSession&) = default;
};

// The code a phone scans to pair this computer.
struct PairingStart {
  std::string code;
  std::string poll_secret;  // never shown
  std::string expires_at;
  std::string qr;           // the text to encode in the QR code
  friend bool operator==(const PairingStart&, const PairingStart&) = default;
};

// One answer of the pairing poll, selected by its "state" member.
//   if (auto* p = poll.get_if<PairingPoll::Paired>()) use(p->result);
struct PairingPollCases {
  struct Waiting {
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Collected {
    friend bool operator==(const Collected&, const Collected&) = default;
  };
  struct Paired {
    PairingResult result;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
};

struct PairingPoll : PairingPollCases,
    util::OneOf<PairingPollCases::Waiting, PairingPollCases::Expired, PairingPollCases::Unknown,
                PairingPollCases::Collected, PairingPollCases::Paired> {
  using OneOf::OneOf;
  PairingPoll() : OneOf(Waiting{}) {}
};

// The newest release of the agent.
struct Release {
  std::string platform;
  std::string version;
  std::string download_url;
  std::optional<std::string> notes;
  bool min_supported = false;
  friend bool operator==(const Release&, const Release&) = default;
};

// The answer of the session query.
struct SessionInfo {
  nlohmann::json computer;  // this computer's record at the service
  nlohmann::json account;   // the account's record
  RealtimeConfig realtime;
  std::uint64_t heartbeat_seconds = 0;
  std::optional<Release> latest_release;
  std::vector<nlohmann::json> members;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// The answer of the authentication service's token endpoints.
struct Session {
  std::string access_token;
  nlohmann::json user;
  friend bool operator==(const Session&, const Session&) = default;
};

// Reads a `Session` straight from the answer's bytes: a member given twice is refused.
util::json::Decoded<Session> session_from_text(std::string_view text);

}  // namespace kelvra_core::api

namespace kelvra_core::util::json {

template <>
struct RecordSpec<api::PairingResult> {
  using T = api::PairingResult;
  static constexpr std::string_view name = "PairingResult";
  static constexpr auto fields = std::make_tuple(
      field("computer_id", &T::computer_id), field("computer_name", &T::computer_name),
      field("device_token", &T::device_token), field("realtime", &T::realtime),
      field("email", &T::email, Missing::Default));
};

template <>
struct RecordSpec<api::PairingSession> {
  using T = api::PairingSession;
  static constexpr std::string_view name = "PairingSession";
  static constexpr auto fields =
      std::make_tuple(field("session_id", &T::session_id), field("session_secret", &T::session_secret),
                      field("expires_at", &T::expires_at), field("max_attempts", &T::max_attempts));
};

template <>
struct RecordSpec<api::PairingStart> {
  using T = api::PairingStart;
  static constexpr std::string_view name = "PairingStart";
  static constexpr auto fields = std::make_tuple(field("code", &T::code), field("poll_secret", &T::poll_secret),
                                                 field("expires_at", &T::expires_at), field("qr", &T::qr));
};

template <>
struct RecordSpec<api::Release> {
  using T = api::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto fields = std::make_tuple(
      field("platform", &T::platform), field("version", &T::version), field("download_url", &T::download_url),
      field("notes", &T::notes, Missing::Default), field("min_supported", &T::min_supported, Missing::Default));
};

template <>
struct RecordSpec<api::SessionInfo> {
  using T = api::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::make_tuple(
      field("computer", &T::computer), field("account", &T::account), field("realtime", &T::realtime),
      field("heartbeat_seconds", &T::heartbeat_seconds), field("latest_release", &T::latest_release, Missing::Default),
      field("members", &T::members, Missing::Default));
};

template <>
struct RecordSpec<api::Session> {
  using T = api::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token), field("user", &T::user));
};

// An object whose "state" selects the variant; "paired" carries a PairingResult in the same
// object. Arrays are not accepted.
template <>
struct Decoder<api::PairingPoll> {
  static Decoded<api::PairingPoll> decode(const Json& value, const Context& ctx);
};

}  // namespace kelvra_core::util::json
