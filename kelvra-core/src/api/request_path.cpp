#include "kelvra/core/api/request_path.hpp"

namespace kelvra_core::api {

std::string agent_api_base_url(std::string_view supabase_url) {
  std::string url(supabase_url);
  url += "/functions/v1";
  url += "/kelvra/agent-api";
  return url;
}

std::optional<std::string> header_value_problem(std::string_view value) {
  if (value.size() > kMaxHeaderValueBytes) return "more than " + std::to_string(kMaxHeaderValueBytes) + " bytes";
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n') return "a line break";
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "a control character";
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) { return !header_value_problem(value); }

nlohmann::json parse_reply_body(std::string_view bytes) {
  if (util::json::nests_too_deep(bytes)) return nullptr;
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

ApiResult<Answer> apply_status_rules(std::uint16_t status, nlohmann::json body, bool client_holds_device_token) {
  if (static_cast<std::uint16_t>(status - 200) < 100) return Answer{status, std::move(body)};
  std::string code = "error";
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) code = it->get<std::string>();
  }
  if (status == 401 && (code == "revoked" || client_holds_device_token)) return util::Err(ApiError(ApiError::Revoked{}));
  return util::Err(ApiError(ApiError::Http{status, std::move(code), error_body_prefix(std::move(body))}));
}

}  // namespace kelvra_core::api
