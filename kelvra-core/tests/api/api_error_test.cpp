#include "kelvra/core/api/api_error.hpp"

#include <gtest/gtest.h>

#include "kelvra/core/api/request_path.hpp"

namespace kelvra_core::api {
namespace {

TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError(ApiError::Network{"Could not connect"}).to_string(), "bağlantı hatası: Could not connect");
  EXPECT_EQ(ApiError(ApiError::Revoked{}).to_string(), "bu bilgisayar hesaptan kaldırıldı");
  EXPECT_EQ(ApiError(ApiError::Http{409, "not_claimed", {{"error", "not_claimed"}}}).to_string(), "not_claimed");
  EXPECT_EQ(ApiError(ApiError::Http{400, "", nullptr}).to_string(), "");
}

TEST(RequestPath, StatusRulesAtTheEdgesOfTheSuccessRange) {
  const std::pair<std::uint16_t, bool> statuses[] = {{199, false}, {200, true}, {299, true}, {300, false},
                                                     {0, false},   {65535, false}};
  for (const auto& [status, success] : statuses) {
    EXPECT_EQ(apply_status_rules(status, nullptr, false).ok(), success) << status;
  }
}

TEST(RequestPath, BodyParsing) {
  EXPECT_EQ(parse_reply_body(""), nullptr);
  EXPECT_EQ(parse_reply_body("  {\"a\" : 1 } "), nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(parse_reply_body("{} trailing"), nullptr);
  EXPECT_EQ(parse_reply_body("\"\\ud800\""), nullptr);  // a lone surrogate is not JSON
  // Nesting: as deep as 128 levels is read; deeper is refused; brackets inside strings do not count.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_reply_body(deep).is_array());
  EXPECT_EQ(parse_reply_body("[" + deep + "]"), nullptr);
  EXPECT_EQ(parse_reply_body("[\"" + std::string(500, '[') + "\\\"\"]").size(), 1u);
}

}  // namespace
}  // namespace kelvra_core::api
