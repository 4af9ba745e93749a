#include "kelvra/core/api/api_error.hpp"

#include <gtest/gtest.h>

#include <sstream>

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

// An error answer keeps at most a short prefix of its body, and prints at most that: a hostile
// service's megabyte of JSON is neither carried along with the error nor written to the log.
TEST(RequestPath, ErrorBodiesKeepAtMostAPrefix) {
  using nlohmann::json;
  const std::string long_detail(4000, 'd');
  // "é" is two bytes: the prefix cut falls inside one and goes back to its start.
  const std::string accents = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "\xc3\xa9";
    return text;
  }();
  std::string empty_objects = "[{}";
  for (int i = 1; i < 20000; ++i) empty_objects += ",{}";
  empty_objects += "]";
  struct Case {
    std::string name;
    json body;
    json kept;
  };
  const Case cases[] = {
      {"small body kept whole", {{"error", "invalid_code"}, {"attempts_left", 2}},
       {{"error", "invalid_code"}, {"attempts_left", 2}}},
      {"exactly the prefix kept whole", {{"error", std::string(kErrorBodyPrefixBytes - 12, 'e')}},
       {{"error", std::string(kErrorBodyPrefixBytes - 12, 'e')}}},
      {"long body cut", {{"detail", long_detail}, {"error", "busy"}},
       R"({"detail":")" + long_detail.substr(0, kErrorBodyPrefixBytes - 11)},
      {"cut at a character's start", {{"ee", accents}},
       R"({"ee":")" + accents.substr(0, kErrorBodyPrefixBytes - 8)},
      {"array of empty objects", json::parse(empty_objects), empty_objects.substr(0, kErrorBodyPrefixBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = apply_status_rules(500, c.body, true);
    ASSERT_FALSE(error);
    const auto* http = error.error().get_if<ApiError::Http>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->body, c.kept);
    if (c.body.is_object() && c.body.contains("error")) {
      EXPECT_EQ(http->code, c.body["error"]);  // the code is taken from the whole body
    }
  }
  // The log form of an Http error built elsewhere with a whole large body.
  std::ostringstream printed;
  printed << ApiError(ApiError::Http{500, "error", {{"detail", long_detail}}});
  EXPECT_EQ(printed.str(), R"(Http(500, "error", {"detail":")" + long_detail.substr(0, kErrorBodyPrefixBytes - 11) +
                               "...)");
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

// What cannot go in a header line, and the reason named in the log.
TEST(RequestPath, HeaderValueProblems) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"eyJhbGciOi.token-1_x", std::nullopt},
      {"", std::nullopt},
      {"tab\tinside", std::nullopt},
      {"utf-8 \xc3\xa9", std::nullopt},
      {std::string(kMaxHeaderValueBytes, 'k'), std::nullopt},
      {std::string(kMaxHeaderValueBytes + 1, 'k'), "more than 8192 bytes"},
      {std::string(64 * 1024 * 1024, 'k'), "more than 8192 bytes"},
      {"tok\nen", "a line break"},
      {"tok\ren", "a line break"},
      {"a\x01\nb", "a line break"},
      {std::string("nul\0inside", 11), "a control character"},
      {"esc\x1b", "a control character"},
      {"del\x7f", "a control character"},
  };
  for (const auto& [value, problem] : cases) {
    SCOPED_TRACE(value.substr(0, 40));
    EXPECT_EQ(header_value_problem(value), problem);
    EXPECT_EQ(is_valid_header_value(value), !problem);
  }
}

}  // namespace
}  // namespace kelvra_core::api
