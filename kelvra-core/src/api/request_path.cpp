/*
 * Helpers for the agent API: they build its base address, check header values, parse reply bodies
 * and turn a status and body into an answer or an error. They also recover the job id and claim
 * token from a claim reply that could not be decoded. Such a decode failure is recorded as an Http
 * error whose code starts with "decode: ". decode_failure and unreadable_claimed_job read that
 * marker back.
 */
#include "kelvra/core/api/request_path.hpp"

namespace kelvra_core::api {

std::string agent_api_base_url(std::string_view supabase_url) {
  std::string url(supabase_url);
  url += "/functions/v1";
  url += "/kelvra/agent-api";
  return url;
}

std::optional<std::string> header_value_problem(std::string_view value) {
  // The checks run in this order, so an overlong value is reported as too long even when it also
  // holds a line break or a control character.
  if (value.size() > kMaxHeaderValueBytes) return "more than " + std::to_string(kMaxHeaderValueBytes) + " bytes";
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n') return "a line break";
  }
  for (unsigned char c : value) {
    // Tab is the only control character allowed, and DEL (0x7f) is refused as well.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "a control character";
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) { return !header_value_problem(value); }

nlohmann::json parse_reply_body(std::string_view bytes) {
  // Input that nests too deeply is refused before parsing. Both that case and a parse error give
  // null, which body_problem then tells apart from a literal null.
  if (util::json::nests_too_deep(bytes)) return nullptr;
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

std::optional<std::string> body_problem(const std::optional<std::string>& body, const nlohmann::json& parsed) {
  if (!body) return "the body was cut short";
  // A null parse result means an empty body, the literal text null, or unparsable text; the raw
  // bytes are looked at to tell which.
  if (!parsed.is_null()) return std::nullopt;
  const auto start = body->find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::string(kBodyEmpty);
  const auto end = body->find_last_not_of(" \t\r\n");
  if (std::string_view(*body).substr(start, end + 1 - start) == "null") return std::nullopt;
  return "the body is not JSON";
}

ApiResult<Answer> apply_status_rules(std::uint16_t status, nlohmann::json body, bool client_holds_device_token) {
  // Unsigned wrap-around: a status below 200 becomes a large number, so only 200..299 pass as an
  // answer.
  if (static_cast<std::uint16_t>(status - 200) < 100) return Answer{status, std::move(body)};
  std::string code = "error";
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) code = it->get<std::string>();
  }
  // A 401 counts as a revocation when the body's error says "revoked" or when the client holds a
  // device token. Otherwise it is an ordinary Http error whose code is the body's "error" string,
  // or "error" when there is none.
  if (status == 401 && (code == "revoked" || client_holds_device_token)) return util::Err(ApiError(ApiError::Revoked{}));
  return util::Err(ApiError(ApiError::Http{status, std::move(code), error_body_prefix(std::move(body))}));
}

namespace {
constexpr std::string_view kDecodePrefix = "decode: ";
}  // namespace

std::optional<std::string_view> decode_failure(const ApiError& error) {
  const auto* http = error.get_if<ApiError::Http>();
  // Only an Http error with no usable answer and a code carrying the decode prefix counts; the
  // text after the prefix is the decoder's message.
  if (!http || !error.no_usable_answer() || !http->code.starts_with(kDecodePrefix)) return std::nullopt;
  return std::string_view(http->code).substr(kDecodePrefix.size());
}

ApiResult<std::optional<ClaimedJob>> decode_claim_answer(Answer answer) {
  auto decoded = util::json::decode<ClaimReply>(answer.body);
  if (!decoded) {
    return util::Err(
        ApiError(ApiError::Http{answer.status, std::string(kDecodePrefix) + decoded.error().message, std::move(answer.body)}));
  }
  return std::move(decoded).value().job;
}

std::optional<UnreadableJob> unreadable_claimed_job(const ApiError& error) {
  const std::optional<std::string_view> problem = decode_failure(error);
  if (!problem) return std::nullopt;
  const nlohmann::json& body = error.get_if<ApiError::Http>()->body;
  if (!body.is_object()) return std::nullopt;
  auto job = body.find("job");
  if (job == body.end()) return std::nullopt;
  const nlohmann::json* id = nullptr;
  const nlohmann::json* token = nullptr;
  // The job may be an object with id and claim_token, or an array whose first two items are those
  // values; in both cases both must be strings.
  if (job->is_object()) {
    if (auto it = job->find("id"); it != job->end()) id = &*it;
    if (auto it = job->find("claim_token"); it != job->end()) token = &*it;
  } else if (job->is_array() && job->size() >= 2) {
    id = &(*job)[0];
    token = &(*job)[1];
  }
  if (!id || !token || !id->is_string() || !token->is_string()) return std::nullopt;
  return UnreadableJob{id->get<std::string>(), token->get<std::string>(), std::string(*problem)};
}

}  // namespace kelvra_core::api
