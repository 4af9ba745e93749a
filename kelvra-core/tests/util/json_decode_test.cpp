/*
 * Tests decoding of records described by RecordSpec specializations, which list named fields that
 * may be marked Missing::Default. json::decode reads an already parsed Json value, which keeps the
 * later of repeated keys and presents its members in key order. json::decode_text parses the text
 * itself and reads members in text order. It refuses repeated record fields, syntax errors,
 * trailing text, a byte order mark and nesting beyond kMaxNesting. Errors carry a message naming
 * the fault, the offending value and the expected type or record. A record may also be given as an
 * array of its fields in declaration order.
 */
#include "kelvra/core/util/json_decode.hpp"

#include <gtest/gtest.h>

namespace kelvra_core::util {

namespace {
// Both members default when their key is missing. paper holds any JSON value, not a record.
struct Inner {
  std::optional<std::string> color;
  std::optional<json::Json> paper;
};
// id, copies and options have no default and must be present. note and size are optional types, so
// an object may leave them out or set them to null.
struct Outer {
  std::string id;
  std::optional<std::string> note;
  // Decoded as u32: floats are refused even when whole, and so are negatives and values above
  // 4294967295.
  uint32_t copies = 0;
  Inner options;
  std::optional<uint64_t> size;
  std::vector<std::string> tags;
  bool flag = false;
};
}  // namespace

template <>
struct json::RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  // Tuple order sets the positions in the array form, so an empty array decodes as an Inner with
  // both members defaulted.
  static constexpr auto fields = std::make_tuple(json::field("color", &Inner::color, json::Missing::Default),
                                                 json::field("paper", &Inner::paper, json::Missing::Default));
};
template <>
struct json::RecordSpec<Outer> {
  static constexpr std::string_view name = "Outer";
  // In the array form the positions are id, note, copies, options, size, tags and flag. The first
  // five are required, and the last two may be left off because they have Missing::Default.
  static constexpr auto fields = std::make_tuple(
      json::field("id", &Outer::id), json::field("note", &Outer::note), json::field("copies", &Outer::copies),
      json::field("options", &Outer::options), json::field("size", &Outer::size),
      json::field("tags", &Outer::tags, json::Missing::Default),
      json::field("flag", &Outer::flag, json::Missing::Default));
};

namespace {

using json::Json;

// Turns the result into "ok" or its message so cases compare as strings. It goes through
// Json::parse, so it exercises the parsed-value path.
std::string decode_error(std::string_view text) {
  auto r = json::decode<Outer>(Json::parse(text));
  return r ? "ok" : r.error().message;
}

TEST(JsonDecode, MessagesNameTheFaultAndTheRecord) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"a","copies":1,"options":{}})", "ok"},
      {R"({"id":"a","copies":1,"options":{},"unknown":[1,2]})", "ok"},
      {R"({"copies":1,"options":{}})", "missing field `id`"},
      {R"({"id":"a","copies":1})", "missing field `options`"},
      {R"({"id":5,"copies":1,"options":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","copies":2.0,"options":{}})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"id":"a","copies":2.5,"options":{}})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"id":"a","copies":-1,"options":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","copies":4294967296,"options":{}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","copies":"1","options":{}})", "invalid type: string \"1\", expected u32"},
      {R"({"id":"a","copies":1,"options":"x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"id":"a","copies":1,"options":{},"size":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"id":"a","copies":1,"options":{},"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","copies":1,"options":{},"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","copies":1,"options":{},"tags":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","copies":1,"options":{},"note":true})", "invalid type: boolean `true`, expected a string"},
      {R"(null)", "invalid type: null, expected struct Outer"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer"},
      {R"(["a",null,1,{},null])", "ok"},
      {R"(["a",null,1,{},null,[],true])", "ok"},
      {R"(["a",null,1,{}])", "invalid length 4, expected struct Outer with 7 elements"},
      {R"(["a",null,1,{},null,[],true,8])", "invalid length 8, expected fewer elements in array"},
      {R"(["a",null,1,[],null])", "ok"},
      {R"(["a",null,1,[null,null,null]])", "invalid length 3, expected fewer elements in array"},
  };
  // In the array cases, ["a",null,1,{}] stops at 4 elements, short of the required size at
  // position 5, and an eighth element is one too many. For options, three elements exceed Inner's
  // two fields.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(JsonDecode, FillsFieldsAndDefaults) {
  // A null size decodes to an empty optional, an absent note stays empty, tags and flag take their
  // defaults, and paper keeps the nested object as is.
  auto r = json::decode<Outer>(Json::parse(R"({"id":"j","copies":3,"options":{"paper":{"name":"A4"}},"size":null})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "j");
  EXPECT_EQ(r->copies, 3u);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->size);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->options.paper, Json::parse(R"({"name":"A4"})"));
}

TEST(JsonDecode, ParsedValueKeepsLaterOfRepeatedKeysButStrictTextRefusesThem) {
  const char* text = R"({"id":"a","copies":1,"copies":2,"options":{}})";
  // The parsed value kept only the later copies, so the result is 2.
  auto lenient = json::decode<Outer>(Json::parse(text));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->copies, 2u);

  // Text decoding sees both copies members and refuses the second one.
  auto strict = json::decode_text<Outer>(text);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "duplicate field `copies`");

  // Unknown keys may repeat; nested records are checked too.
  EXPECT_TRUE(json::decode_text<Outer>(R"({"id":"a","x":1,"x":2,"copies":1,"options":{}})"));
  // The duplicate check also reaches Inner's fields inside options.
  auto nested = json::decode_text<Outer>(R"({"id":"a","copies":1,"options":{"color":"a","color":"b"}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `color`");
  // A repeated key inside a free JSON value is not a record field.
  EXPECT_TRUE(json::decode_text<Outer>(R"({"id":"a","copies":1,"options":{"paper":{"k":1,"k":2}}})"));
}

TEST(JsonDecode, ATextIsReadInItsOwnOrderAParsedValueInKeyOrder) {
  // From text the first wrong member in the text is the error, a field given again is refused
  // where it stands, and a missing field only counts after the last member. A parsed value has
  // kept no order of its text: its members come in key order.
  struct Case {
    const char* text;
    const char* from_text;
    const char* from_value;
  } cases[] = {
      {R"({"note":5,"copies":-1,"options":{}})", "invalid type: integer `5`, expected a string",
       "invalid value: integer `-1`, expected u32"},
      {R"({"options":{"color":1},"id":true,"copies":1})", "invalid type: integer `1`, expected a string",
       "invalid type: boolean `true`, expected a string"},
      {R"({"copies":1,"options":{},"note":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"({"copies":-1,"id":"a","id":"b","options":{}})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","id":"b","copies":-1,"options":{}})", "duplicate field `id`",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","copies":-1,"copies":1,"options":{}})", "invalid value: integer `-1`, expected u32", "ok"},
      {R"({"id":"a","copies":1,"copies":-1,"options":{}})", "duplicate field `copies`",
       "invalid value: integer `-1`, expected u32"},
      {R"({"options":{"color":"a","color":2},"id":5})", "duplicate field `color`",
       "invalid type: integer `5`, expected a string"},
      {R"({"x":1,"x":{},"copies":1,"options":{},"id":"a"})", "ok", "ok"},
  };
  // For example, {"id":"a","copies":-1,"copies":1,...} fails from text at the first copies, while
  // the parsed value kept only 1 and decodes.
  for (const auto& c : cases) {
    auto strict = json::decode_text<Outer>(c.text);
    EXPECT_EQ(strict ? "ok" : strict.error().message, c.from_text) << c.text;
    EXPECT_EQ(decode_error(c.text), c.from_value) << c.text;
  }
}

TEST(JsonDecode, StrictTextRejectsSyntaxErrorsAndTrailingText) {
  // The inputs are an empty text, whitespace only, trailing text after the record, an unterminated
  // object and a trailing comma.
  for (const char* text : {"", " ", R"({"id":"a","copies":1,"options":{}} x)", R"({"id":"a")", "[1,]"}) {
    EXPECT_FALSE(json::decode_text<Outer>(text)) << text;
  }
  // Whitespace around the document is accepted.
  EXPECT_TRUE(json::decode_text<Outer>(" \n{\"id\":\"a\",\"copies\":1,\"options\":{}}\n "));
}

TEST(JsonDecode, SyntaxErrorNamesThePlaceButQuotesNoneOfTheText) {
  // A reply cut short or broken inside a secret must not carry the secret into the message.
  for (const char* text : {"{\"id\":\"tok-SECRET", "{\"id\":\"tok-SECRET\n\"}", "{\"id\":\"tok-SECRET\\q\"}"}) {
    auto decoded = json::decode_text<Outer>(text);
    ASSERT_FALSE(decoded) << text;
    // The message must quote no part of the input.
    EXPECT_EQ(decoded.error().message.find("SECRET"), std::string::npos) << decoded.error().message;
    // It must still give the position of the error.
    EXPECT_NE(decoded.error().message.find("parse error at line "), std::string::npos) << decoded.error().message;
  }
}

TEST(JsonDecode, StrictTextRefusesAByteOrderMarkAndNestingBeyondTheLimit) {
  const std::string record = R"({"id":"a","copies":1,"options":{}})";
  // The byte order mark is refused whether it comes first or after leading whitespace.
  EXPECT_FALSE(json::decode_text<Outer>("\xEF\xBB\xBF" + record));
  EXPECT_FALSE(json::decode_text<Outer>(" \xEF\xBB\xBF" + record));

  // Builds depth opening brackets followed by as many closing ones.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Nesting exactly kMaxNesting deep is accepted.
  EXPECT_TRUE(json::parse_document(nested(json::kMaxNesting)));
  // Brackets inside a string add no depth.
  EXPECT_TRUE(json::parse_document(R"({"a":")" + std::string(1000, '[') + R"("})"));  // brackets in a string
  // Both one level past the limit and a far deeper input fail with the same message.
  for (size_t depth : {json::kMaxNesting + 1, size_t{200'000}}) {
    auto deep = json::parse_document(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  }
  // The quick scan draws the line at the same depth.
  EXPECT_FALSE(json::nests_too_deep(nested(json::kMaxNesting)));
  // The object wrapper adds one level, which makes kMaxNesting + 1.
  EXPECT_TRUE(json::nests_too_deep("{\"a\":" + nested(json::kMaxNesting) + "}"));
  // Braces inside a string add no depth for the scan either.
  EXPECT_FALSE(json::nests_too_deep("\"" + std::string(200, '{') + "\""));
}

TEST(JsonDecode, VariantListsReadNaturally) {
  // Each name is wrapped in backticks, and two names are joined with "or".
  EXPECT_EQ(json::one_of({"a"}), "`a`");
  EXPECT_EQ(json::one_of({"a", "b"}), "`a` or `b`");
  // Three names are joined with commas after the unknown name.
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonDecode, CompactTextSortsKeysAndSurvivesInvalidUtf8) {
  Json v = {{"b", 1}, {"a", std::string("x\xff")}};
  // Keys come out sorted, so a precedes b. The invalid byte does not fail the call; it is written
  // as the three-byte sequence shown.
  EXPECT_EQ(json::to_compact_string(v), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

}  // namespace
}  // namespace kelvra_core::util
