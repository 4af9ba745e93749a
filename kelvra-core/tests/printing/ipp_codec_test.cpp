/*
 * Pins the exact bytes of an IPP request header and of attributes written by ipp_put_attribute. It
 * then feeds ipp_parse_response replies, built with IppReply or by hand, to check how groups,
 * value kinds, truncations and oversized lengths decode. The accessors are checked against a
 * hand-filled AttributeGroup, and the HTTP helpers http_dechunk and http_request_head against
 * literal text. Failures are compared by their exact error text, so any change to a codec message
 * must be matched here.
 */
#include <gtest/gtest.h>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "support/ipp_builder.hpp"

namespace kelvra_core::printing::ipp {
namespace {

using kelvra_test::cups::IppReply;
using namespace std::string_literals;

TEST(IppRequestHeader, IsTheExactBytes) {
  // The header is 9 fixed bytes (version, operation, request id, group tag) followed by two
  // attributes. Each is laid out as tag, 2-byte name length, name, 2-byte value length, value;
  // 0x12 is the 18 characters of attributes-charset and 0x1b the 27 of
  // attributes-natural-language.
  const std::string expected =
      "\x01\x01"           // version 1.1
      "\x40\x02"           // operation
      "\x00\x00\x01\x02"   // request id
      "\x01"               // operation-attributes-tag
      "\x47\x00\x12" "attributes-charset" "\x00\x05" "utf-8"
      "\x48\x00\x1b" "attributes-natural-language" "\x00\x02" "en"s;
  EXPECT_EQ(ipp_request_header(0x4002, 0x0102), expected);
  // 9 + (1+2+18+2+5 = 28) + (1+2+27+2+2 = 34) gives 71 bytes, so a stray or missing byte also
  // shows as a size mismatch.
  EXPECT_EQ(ipp_request_header(0x4002, 0x0102).size(), 9u + 28 + 34);
}

TEST(IppPutAttribute, WritesTheNameOnceAndEmptyNamesForFurtherValues) {
  // Starts non-empty to show that the attribute is appended to the buffer rather than replacing
  // it.
  std::string b = "X";
  ipp_put_attribute(b, 0x44, "requested-attributes", {"job-state", "a"});
  // The second value repeats the tag with a zero name length, and 0x14 is the 20 characters of
  // requested-attributes.
  EXPECT_EQ(b, "X\x44\x00\x14requested-attributes\x00\x09job-state\x44\x00\x00\x00\x01" "a"s);

  std::string one;
  // An empty value still writes its zero value length, while an empty list below writes nothing,
  // not even the name.
  ipp_put_attribute(one, 0x45, "printer-uri", {""});
  EXPECT_EQ(one, "\x45\x00\x0bprinter-uri\x00\x00"s);

  std::string none;
  ipp_put_attribute(none, 0x44, "x", std::vector<std::string_view>{});
  EXPECT_EQ(none, "");
}

TEST(IppParseResponse, DecodesGroupsValuesAndStatus) {
  // The 0x05 group between the two 0x04 groups lands in neither printer nor job groups, and the
  // text with an empty name joins printer-state-reasons.
  const auto reply = IppReply(0x0001)
                         .group(0x01)
                         .value(0x47, "attributes-charset", "utf-8")
                         .group(0x04)
                         .name("printer-name", "one")
                         .text("printer-state-reasons", "media-empty-error")
                         .text("", "toner-low")
                         .enumeration("printer-state", 5)
                         .boolean("printer-is-accepting-jobs", false)
                         .value(0x21, "marker-levels", "")  // out-of-band "no value"
                         .value(0x41, "printer-info", "caf\xC3")
                         .value(0x31, "printer-current-time", "\x07\xea\x0c\x10\x0a\x00\x00\x00+\x00\x00")
                         .group(0x05)
                         .text("unsupported", "x")
                         .group(0x04)
                         .name("printer-name", "two")
                         .group(0x02)
                         .integer("job-id", -7)
                         .end()
                         .bytes();
  auto r = ipp_parse_response(reply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0x0001);
  ASSERT_EQ(r->printer_groups.size(), 2u);
  ASSERT_EQ(r->job_groups.size(), 1u);
  EXPECT_EQ(ipp_string_value(r->operation_attributes, "attributes-charset"), "utf-8");
  const auto& p = r->printer_groups[0];
  EXPECT_EQ(ipp_string_value(p, "printer-name"), "one");
  EXPECT_EQ(ipp_string_values(p, "printer-state-reasons"), (std::vector<std::string_view>{"media-empty-error", "toner-low"}));
  EXPECT_EQ(ipp_int_values(p, "printer-state"), std::vector<std::int32_t>{5});
  EXPECT_EQ(p.at("printer-is-accepting-jobs").front(), IppValue(false));
  // An empty value under tag 0x21 is kept as IppRaw, so the integer accessor skips it rather than
  // failing.
  EXPECT_TRUE(ipp_int_values(p, "marker-levels").empty());
  EXPECT_EQ(p.at("marker-levels").front(), IppValue(IppRaw{0x21, ""}));
  // The dangling 0xC3 lead byte is an incomplete UTF-8 sequence and comes back replaced by U+FFFD
  // (EF BF BD).
  EXPECT_EQ(ipp_string_value(p, "printer-info"), "caf\xEF\xBF\xBD");
  EXPECT_TRUE(std::holds_alternative<IppRaw>(p.at("printer-current-time").front()));
  EXPECT_EQ(ipp_int_values(r->job_groups[0], "job-id"), std::vector<std::int32_t>{-7});
  EXPECT_FALSE(ipp_string_value(p, "missing"));
}

TEST(IppParseResponse, ValueKindsByTagAndLength) {
  // Kinds follow both tag and length. Tags 0x21 and 0x23 become signed int32 only at exactly 4
  // bytes, so ff ff ff ff reads as -1. Tag 0x22 becomes a bool only at 1 byte, with any nonzero
  // byte true. Any other length or unlisted tag keeps the bytes as IppRaw with its tag.
  struct Case {
    std::uint8_t tag;
    std::string value;
    IppValue expected;
  } cases[] = {
      {0x21, "\x00\x00\x00\x2a"s, IppValue(std::int32_t{42})},
      {0x23, "\xff\xff\xff\xff"s, IppValue(std::int32_t{-1})},
      {0x21, "\x00\x2a"s, IppValue(IppRaw{0x21, "\x00\x2a"s})},
      {0x22, "\x02"s, IppValue(true)},
      {0x22, "\x00"s, IppValue(false)},
      {0x22, ""s, IppValue(IppRaw{0x22, ""})},
      {0x41, "t"s, IppValue(std::string("t"))},
      {0x49, "application/pdf"s, IppValue(std::string("application/pdf"))},
      {0x40, "x"s, IppValue(IppRaw{0x40, "x"})},
      {0x4a, "x"s, IppValue(IppRaw{0x4a, "x"})},
      {0x35, "\x00\x02" "en\x00\x01t"s, IppValue(IppRaw{0x35, "\x00\x02" "en\x00\x01t"s})},
      {0x13, ""s, IppValue(IppRaw{0x13, ""})},  // out-of-band no-value
  };
  for (const auto& c : cases) {
    // Each case is one attribute named a in a single 0x04 group; the tag is printed on failure to
    // identify the case.
    auto r = ipp_parse_response(IppReply(0).group(0x04).value(c.tag, "a", c.value).end().bytes());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->printer_groups.size(), 1u);
    EXPECT_EQ(r->printer_groups[0].at("a").front(), c.expected) << int(c.tag);
  }
}

TEST(IppParseResponse, EdgeCases) {
  // Exactly 8 bytes: no groups, the status.
  auto eight = ipp_parse_response("\x01\x01\x04\x06\x00\x00\x00\x01"s);
  ASSERT_TRUE(eight);
  // The status is bytes 2 and 3 read big-endian: 0x04 then 0x06 gives 0x0406.
  EXPECT_EQ(eight->status, 0x0406);
  EXPECT_TRUE(eight->printer_groups.empty());

  auto seven = ipp_parse_response("\x01\x01\x04\x06\x00\x00\x00"s);
  ASSERT_FALSE(seven);
  // One byte short of the 8-byte header fails before any group is looked at.
  EXPECT_EQ(seven.error().text(), "short IPP response");

  // Status 0x0406 with only operation attributes.
  auto nf = ipp_parse_response(IppReply(0x0406).group(0x01).value(0x47, "attributes-charset", "utf-8").end().bytes());
  ASSERT_TRUE(nf);
  EXPECT_TRUE(nf->printer_groups.empty());
  EXPECT_TRUE(nf->job_groups.empty());

  // Values before the first group are dropped; no end tag files the open group.
  auto loose = ipp_parse_response(IppReply(0).name("stray", "x").group(0x02).integer("job-state", 9).bytes());
  ASSERT_TRUE(loose);
  ASSERT_EQ(loose->job_groups.size(), 1u);
  EXPECT_EQ(loose->job_groups[0].count("stray"), 0u);
  EXPECT_EQ(ipp_int_values(loose->job_groups[0], "job-state"), std::vector<std::int32_t>{9});

  // Whatever follows the end tag is ignored.
  auto after = ipp_parse_response(IppReply(0).group(0x04).name("printer-name", "a").end().raw("\xff\xff garbage"s).bytes());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->printer_groups.size(), 1u);

  // The last of several operation groups counts.
  auto ops = ipp_parse_response(IppReply(0).group(0x01).text("a", "1").group(0x01).text("b", "2").end().bytes());
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->operation_attributes.count("a"), 0u);
  EXPECT_EQ(ipp_string_value(ops->operation_attributes, "b"), "2");

  // The last attribute name is kept across groups.
  auto across = ipp_parse_response(IppReply(0).group(0x04).text("r", "1").group(0x04).text("", "2").end().bytes());
  ASSERT_TRUE(across);
  // The empty-named value in the second group is filed under r there, holding only 2, so the name
  // carries over but the earlier value stays in the first group.
  EXPECT_EQ(ipp_string_values(across->printer_groups[1], "r"), std::vector<std::string_view>{"2"});
}

TEST(IppParseResponse, EveryTruncationEndsInAnErrorOrAShorterReply) {
  const auto full = IppReply(0)
                        .group(0x04)
                        .name("printer-name", "queue")
                        .text("printer-state-reasons", "none")
                        .text("", "paused")
                        .integer("printer-state", 3)
                        .end()
                        .bytes();
  // Every prefix of a valid reply must either fail with a known text or parse; none may crash or
  // read beyond n bytes.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that the sanitizer sees any read past the end.
    const std::string cut = full.substr(0, n);
    auto r = ipp_parse_response(cut);
    if (n < 8) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "short IPP response");
      continue;
    }
    // Past the header, a prefix can end exactly after a whole attribute and parse as a shorter
    // reply, so success is allowed; any failure must be one of the three truncation texts.
    if (!r) {
      const auto& t = r.error().text();
      EXPECT_TRUE(t == "truncated" || t == "truncated name" || t == "truncated value") << n << ": " << t;
    }
  }
  // Specific places.
  const std::size_t header = 8 + 1;  // header and group tag
  const auto at = [&](std::size_t n) { return ipp_parse_response(full.substr(0, n)); };
  EXPECT_EQ(at(header + 1).error().text(), "truncated");       // tag only
  EXPECT_EQ(at(header + 2).error().text(), "truncated");       // half a name length
  // The 3 covers the value tag and the 2-byte name length, then 5 of the 12 bytes of printer-name
  // follow.
  EXPECT_EQ(at(header + 3 + 5).error().text(), "truncated name");
  EXPECT_EQ(at(header + 3 + 12).error().text(), "truncated");  // no value length
  // After the 12-byte name and the 2-byte value length come 4 of the 5 bytes of queue.
  EXPECT_EQ(at(header + 3 + 12 + 2 + 4).error().text(), "truncated value");
  // With all 5 bytes the attribute is complete, and the missing end tag is not an error.
  EXPECT_TRUE(at(header + 3 + 12 + 2 + 5));                   // a whole attribute, no end tag
}

TEST(IppParseResponse, HugeLengthsAreTruncationsNotReads) {
  // A name length of 0xffff (65535) far exceeds the 3 bytes left, and it must be reported as
  // truncation instead of being read.
  auto name = ipp_parse_response(IppReply(0).group(0x04).raw("\x42\xff\xff" "abc"s).bytes());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), "truncated name");
  // The same holds for a value length that follows a valid one-byte name a.
  auto value = ipp_parse_response(IppReply(0).group(0x04).raw("\x42\x00\x01" "a\xff\xff" "abc"s).bytes());
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "truncated value");
}

TEST(IppAccessors, PickTheirKindInOrder) {
  AttributeGroup g;
  g["mixed"] = {IppValue(std::int32_t{1}), IppValue(std::string("a")), IppValue(std::int32_t{2}),
                IppValue(std::string("b")), IppValue(true)};
  g["later-text"] = {IppValue(std::int32_t{1}), IppValue(std::string("a"))};
  EXPECT_EQ(ipp_int_values(g, "mixed"), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(ipp_string_values(g, "mixed"), (std::vector<std::string_view>{"a", "b"}));
  // ipp_string_value fails when the first value is an integer, even though a string follows.
  // ipp_string_values, by contrast, collects strings wherever they sit.
  EXPECT_FALSE(ipp_string_value(g, "later-text"));
  EXPECT_TRUE(ipp_int_values(g, "absent").empty());
  EXPECT_TRUE(ipp_string_values(g, "absent").empty());
}

// Sizes are hexadecimal in either case, may carry a leading + and surrounding spaces, and drop any
// ;extension. Input ends at a zero-size chunk line, after which trailers and the closing blank
// line are not required.
TEST(HttpDechunk, Cases) {
  struct Case {
    std::string in;
    std::string out;    // when ok
    std::string error;  // else
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5\r\nhello\r\n", "", "bad chunk"},  // no zero-size chunk
      {"a;name=value\r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"A\r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"+3\r\nabc\r\n0\r\n", "abc", ""},
      {" 3 \r\nabc\r\n0\r\nTrailer: x\r\n\r\n", "abc", ""},
      {"3\r\nabcXY0\r\n", "abc", ""},  // the two bytes after a chunk are not checked
      {"2\r\nab\r\n3\r\ncde\r\n0\r\n", "abcde", ""},
      {"0\r\n", "", ""},
      {"", "", "bad chunk"},
      {"0", "", "bad chunk"},
      {"5", "", "bad chunk"},
      {"5\n\nhello", "", "bad chunk"},
      {"5\r\nhel", "", "truncated chunk"},
      {"5\r\nhello", "", "truncated chunk"},  // no room for the CRLF after it
      {"5\r\nhello\r\n0", "", "bad chunk"},   // no line end after the size
      {"5\r\nhello\r\nx", "", "bad chunk"},
      {"g\r\nx\r\n0\r\n", "", "invalid digit found in string"},
      {"-1\r\nx\r\n0\r\n", "", "invalid digit found in string"},
      {"\r\nx\r\n", "", "cannot parse integer from empty string"},
      {"10000000000000000\r\nx\r\n", "", "number too large to fit in target type"},
      {"ffffffffffffffff\r\nabc\r\n", "", "truncated chunk"},
      {"fffffffffffffffe\r\nabc\r\n", "", "truncated chunk"},
  };
  // Errors from the size line pass through with the integer parser's own text. A size larger than
  // what remains, up to the 64-bit limit, is a truncated chunk; for fffffffffffffffe, adding the 2
  // CRLF bytes would wrap to 0, and it must still report truncation.
  for (const auto& c : cases) {
    auto r = http_dechunk(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.error) << c.in;
    }
  }
}

TEST(HttpRequestHead, IsTheExactText) {
  // The head ends in a blank line so the IPP body can follow directly, and Content-Length is the
  // body size passed in, here 123.
  EXPECT_EQ(http_request_head("/jobs", 123),
            "POST /jobs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nContent-Length: 123\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace kelvra_core::printing::ipp
