#include "kelvra/core/api/api_error.hpp"

#include "kelvra/core/util/json_decode.hpp"

namespace kelvra_core::api {

std::string ApiError::to_string() const {
  struct Visitor {
    std::string operator()(const Network& e) const { return "bağlantı hatası: " + e.text; }
    std::string operator()(const Revoked&) const { return "bu bilgisayar hesaptan kaldırıldı"; }
    std::string operator()(const Http& e) const { return e.code; }
  };
  return std::visit(Visitor{}, value);
}

bool ApiError::no_usable_answer() const {
  if (is<Network>()) return true;
  // The request path makes an Http error of a 2xx status only when the body did not decode.
  const auto* http = get_if<Http>();
  return http && http->status >= 200 && http->status < 300;
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  if (const auto* http = error.get_if<ApiError::Http>()) {
    return out << "Http(" << http->status << ", \"" << http->code << "\", " << util::json::to_compact_string(http->body)
               << ")";
  }
  if (error.is<ApiError::Revoked>()) return out << "Revoked";
  return out << "Network(\"" << error.get_if<ApiError::Network>()->text << "\")";
}

}  // namespace kelvra_core::api
