/*
 * Describes an ApiError two ways: to_string gives the user-facing text and operator<< gives a log
 * form with the status, code and a cut JSON body. no_usable_answer tells whether an error left no
 * answer to act on. error_body_prefix and operator<< use the same UTF-8-safe cut at
 * kErrorBodyPrefixBytes.
 */
#include "kelvra/core/api/api_error.hpp"

#include <string_view>

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::api {

std::string ApiError::to_string() const {
  struct Visitor {
    std::string operator()(const Network& e) const { return "bağlantı hatası: " + e.text; }
    std::string operator()(const Revoked&) const { return "bu bilgisayar hesaptan kaldırıldı"; }
    // An Http error shows only its code, without the status or the body.
    std::string operator()(const Http& e) const { return e.code; }
  };
  return std::visit(Visitor{}, value);
}

bool ApiError::no_usable_answer() const {
  if (is<Network>()) return true;
  // The request path makes an Http error of a 2xx status only when the body did not decode.
  const auto* http = get_if<Http>();
  // Revoked and any Http status outside 200–299 count as answers the caller can act on.
  return http && http->status >= 200 && http->status < 300;
}

namespace {

// The first `limit` bytes of `text` at most, cut before a UTF-8 continuation byte.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

nlohmann::json error_body_prefix(nlohmann::json body) {
  std::string text = util::json::to_compact_string(body);
  // A short body comes back as the same JSON value. A longer one becomes a JSON string holding the
  // cut text, so its type changes.
  if (text.size() <= kErrorBodyPrefixBytes) return body;
  return std::string(utf8_prefix(text, kErrorBodyPrefixBytes));
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  if (const auto* http = error.get_if<ApiError::Http>()) {
    const std::string body = util::json::to_compact_string(http->body);
    const std::string_view shown = utf8_prefix(body, kErrorBodyPrefixBytes);
    return out << "Http(" << http->status << ", \"" << http->code << "\", " << shown
               << (shown.size() < body.size() ? "..." : "") << ")";
  }
  if (error.is<ApiError::Revoked>()) return out << "Revoked";
  // An error that is neither Http nor Revoked is read as Network.
  return out << "Network(\"" << error.get_if<ApiError::Network>()->text << "\")";
}

}  // namespace kelvra_core::api
