/*
 * Turns a service or plain error message into one translated sentence for the window. Three exact
 * codes and any message starting with the connection-failure text get fixed sentences; any other
 * text goes to tr unchanged. Pairing errors first check the HTTP codes "update_required" and
 * "retry_later", and the latter fills in the seconds parsed from the body.
 */
#include "kelvra/agent/state/error_texts.hpp"

#include <cstdint>
#include <optional>

#include "kelvra/agent/state/texts.hpp"

namespace kelvra_agent::state {

namespace api = kelvra_core::api;

namespace {

constexpr std::string_view kConnectionFailed = "bağlantı hatası";  // 18 bytes of UTF-8

std::string sentence_for(std::string_view text) {
  if (text == "computer_limit_reached") return tr("Hesabınızdaki bilgisayar sınırına ulaşıldı.");
  if (text == "too_many_attempts") return tr("Çok fazla hatalı deneme. Biraz sonra tekrar deneyin.");
  if (text == "invalid_code") return tr("Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun.");
  // A prefix match, so text appended after the connection-failure words still maps to this
  // sentence.
  if (text.starts_with(kConnectionFailed)) return tr("İnternet bağlantısı kurulamadı.");
  return tr(text);
}

// The seconds of a "retry_later" body: "message" holds an unsigned decimal with at most one
// leading plus sign; anything else gives 60.
std::uint64_t retry_seconds(const nlohmann::json& body) {
  constexpr std::uint64_t kDefault = 60;
  if (!body.is_object()) return kDefault;
  auto it = body.find("message");
  if (it == body.end() || !it->is_string()) return kDefault;
  std::string_view s = it->get_ref<const std::string&>();
  // A lone "+" becomes empty here and so gives 60.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects values that would pass UINT64_MAX: for "18446744073709551616", the last step has
    // v=1844674407370955161 and d=6, and the limit is 1844674407370955160, so the result is 60.
    if (v > (UINT64_MAX - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string api_error_user_text(const api::ApiError& error) { return sentence_for(error.to_string()); }

std::string user_error_text(std::string_view message) { return sentence_for(message); }

std::string pairing_error_user_text(const api::ApiError& error) {
  // Only HTTP errors get the pairing-specific sentences; every other kind takes the general path
  // below.
  if (const auto* http = error.get_if<api::ApiError::Http>()) {
    if (http->code == "update_required") return tr("Kelvra'nun yeni sürümünü yükleyin.");
    if (http->code == "retry_later") {
      return tr_args("Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.",
                     {{"secs", retry_seconds(http->body)}});
    }
  }
  return api_error_user_text(error);
}

}  // namespace kelvra_agent::state
