#pragma once
// The transport-free steps of the agent-API request path: header checks, reading the reply
// body, the status rules and decoding a 2xx reply. Pure functions, shared by the client, its
// tests and the fuzz target.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kelvra/core/api/api_error.hpp"
#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::api {

enum class Method { Get, Post };

// A reply whose status was in 200..299, with its body read as JSON (null when unreadable).
struct Answer {
  std::uint16_t status = 0;
  nlohmann::json body;
  // Why the body counts as null though it is no JSON null (see body_problem); none when it is JSON.
  std::optional<std::string> body_problem = std::nullopt;
};

inline constexpr std::string_view kBodyEmpty = "the body is empty";

// Why a reply body read as `parsed` (parse_reply_body's value; the body is none when it could
// not be read to its end) is no JSON value: kBodyEmpty, "the body is not JSON" or "the body
// was cut short"; nothing when it is one.
std::optional<std::string> body_problem(const std::optional<std::string>& body, const nlohmann::json& parsed);

// The most of an agent-API reply body that is read; a longer body counts as unreadable. The
// replies are small JSON documents: this is far above any real one, and reading and parsing a
// body of this size takes the runtime thread only for milliseconds.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// `supabase_url` + "/functions/v1" + "/kelvra/agent-api", joined as they stand.
std::string agent_api_base_url(std::string_view supabase_url);

// The longest header value sent. Servers refuse a request whose header lines pass a few
// kilobytes; a key or token longer than this is damaged, not merely long.
inline constexpr std::size_t kMaxHeaderValueBytes = 8192;

// Why `value` cannot be sent as a header value ("a line break", "a control character",
// "more than 8192 bytes"), or nothing when it can. Tab is allowed.
std::optional<std::string> header_value_problem(std::string_view value);

// header_value_problem finds nothing: such a value is the only kind ever sent.
bool is_valid_header_value(std::string_view value);

// The reply body as JSON: null when it is empty or not JSON.
nlohmann::json parse_reply_body(std::string_view bytes);

// The status rules: 2xx gives the answer; 401 with the code "revoked", or any 401 on a client
// holding a device token, gives Revoked; any other status gives Http with the body's string
// member "error" (else "error") as its code and the body (at most its prefix,
// error_body_prefix).
ApiResult<Answer> apply_status_rules(std::uint16_t status, nlohmann::json body, bool client_holds_device_token);

// Decodes a 2xx answer into T; a failure is Http with "decode: {message}" and a null body.
template <class T>
ApiResult<T> decode_answer(Answer answer) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return std::move(answer.body);
  } else {
    auto decoded = util::json::decode<T>(answer.body);
    if (!decoded) {
      return util::Err(ApiError(ApiError::Http{answer.status, "decode: " + decoded.error().message, nullptr}));
    }
    return std::move(decoded).value();
  }
}

// The decoder's message of a 2xx answer that did not decode; nothing for any other error.
std::optional<std::string_view> decode_failure(const ApiError& error);

// A claim's 2xx answer as decode_answer reads it, except that a failure keeps the answer's
// body: a job whose id and claim token decode is this computer's now, readable or not.
ApiResult<std::optional<ClaimedJob>> decode_claim_answer(Answer answer);

// The job that a claim answer handed out but that did not decode whole: its id and claim token,
// and the decoder's message.
struct UnreadableJob {
  std::string id;
  std::string claim_token;
  std::string problem;
  friend bool operator==(const UnreadableJob&, const UnreadableJob&) = default;
};

// The job named by a claim's error from decode_claim_answer, when its "job" member (an object,
// or an array of the fields in their order) holds the id and the claim token as strings.
std::optional<UnreadableJob> unreadable_claimed_job(const ApiError& error);

}  // namespace kelvra_core::api
