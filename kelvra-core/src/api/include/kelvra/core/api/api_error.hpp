#pragma once
// The one error of every agent-API call and of the document download.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "kelvra/core/util/result.hpp"
#include "kelvra/core/util/one_of.hpp"

namespace kelvra_core::api {

//   ApiError e = ApiError::Http{404, "download_failed", nullptr};
//   if (auto* h = e.get_if<ApiError::Http>()) ... ;  e.is<ApiError::Revoked>()
struct ApiErrorCases {
  // No usable HTTP answer (request invalid, connection, TLS, a failure or the time limit
  // before a final answer's head has ended),
  // or a file error of the download. `text` is the HTTP client's or the system's description.
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // This computer was removed from the account, or its device token is no longer accepted.
  struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  // An answer outside 200..299, or a 2xx answer that did not decode ("decode: ...", body null).
  struct Http {
    std::uint16_t status = 0;
    std::string code;
    nlohmann::json body;
    friend bool operator==(const Http&, const Http&) = default;
  };
};

struct ApiError : ApiErrorCases,
    util::OneOf<ApiErrorCases::Network, ApiErrorCases::Revoked, ApiErrorCases::Http> {
  using OneOf::OneOf;

  // The text shown to the user: "bağlantı hatası: {}" for Network, the fixed revocation
  // sentence for Revoked, and the code alone for Http.
  std::string to_string() const;

  // No usable answer came back: none at all (Network), or a 2xx whose body did not decode
  // (cut off, or not the service's JSON, such as a proxy's page). Whether the service acted
  // on the request is unknown, so it is neither a refusal nor an acceptance.
  bool no_usable_answer() const;
};

// The most of an error answer's body that an Http error keeps, and that its log form prints,
// in bytes of its compact JSON text: enough for any code and detail the service sends.
inline constexpr std::size_t kErrorBodyPrefixBytes = 1024;

// The body as an Http error keeps it: unchanged when its compact text fits the prefix, else a
// JSON string of that text's first bytes (cut at a character's start).
nlohmann::json error_body_prefix(nlohmann::json body);

// Prints the error for the log; an Http body longer than the prefix is cut, ending in "...".
std::ostream& operator<<(std::ostream& out, const ApiError& error);

template <class T>
using ApiResult = util::Result<T, ApiError>;
using ApiStatus = util::Result<util::Unit, ApiError>;

}  // namespace kelvra_core::api
