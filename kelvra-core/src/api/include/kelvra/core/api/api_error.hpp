#pragma once
// The one error of every agent-API call and of the document download.
#include <nlohmann/json.hpp>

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
  // No usable HTTP answer (request invalid, connection, TLS, time limit before the status),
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
};

std::ostream& operator<<(std::ostream& out, const ApiError& error);

template <class T>
using ApiResult = util::Result<T, ApiError>;
using ApiStatus = util::Result<util::Unit, ApiError>;

}  // namespace kelvra_core::api
