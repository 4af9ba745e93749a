// Encoding of requests and decoding of replies, without any I/O.
#include <charconv>
#include <fmt/format.h>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/util/text.hpp"

namespace kelvra_core::printing::ipp {

namespace {

// Writes big-endian, high byte first, as IPP numbers are laid out: 0x0102 becomes the bytes 01 02.
void put_u16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xFF));
}

// The high half goes first, so request id 7 becomes 00 00 00 07.
void put_u32(std::string& b, std::uint32_t v) {
  put_u16(b, static_cast<std::uint16_t>(v >> 16));
  put_u16(b, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The caller must make sure `at + 1` is inside `b`. Each byte is cast to unsigned before shifting,
// so bytes above 0x7F are not sign-extended: FF 10 gives 0xFF10.
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

// Integer and Enum values of exactly four bytes are read as a big-endian two's-complement int32.
// For example, FF FF FF FE becomes 0xFFFFFFFE and then -2. Enums therefore come back as plain
// integers. A value of another length falls through to Raw.
IppValue decode_value(std::uint8_t tag, std::string_view value) {
  if ((tag == kTagInteger || tag == kTagEnum) && value.size() == 4) {
    const std::uint32_t u = (std::uint32_t{static_cast<std::uint8_t>(value[0])} << 24) |
                            (std::uint32_t{static_cast<std::uint8_t>(value[1])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(value[2])} << 8) |
                            std::uint32_t{static_cast<std::uint8_t>(value[3])};
    return static_cast<std::int32_t>(u);
  }
  // Any nonzero byte counts as true.
  if (tag == kTagBoolean && value.size() == 1) return value[0] != 0;
  // The character-string tags are decoded as UTF-8, with every invalid sequence replaced, so a
  // reply with bad bytes still decodes.
  if (tag >= 0x41 && tag <= 0x49) return util::utf8_lossy(value);
  // Dates, ranges, resolutions and integers of the wrong length keep their tag and bytes
  // unchanged.
  return IppRaw{tag, std::string(value)};
}

// A later operation group replaces an earlier one. The other known groups are appended in arrival
// order. A group under any other tag is dropped with its contents.
void close_group(IppResponse& response, std::uint8_t tag, AttributeGroup&& group) {
  switch (tag) {
    case kTagOperation: response.operation_attributes = std::move(group); break;
    case kTagJob: response.job_groups.push_back(std::move(group)); break;
    case kTagPrinter: response.printer_groups.push_back(std::move(group)); break;
    case kTagSubscription: response.subscription_groups.push_back(std::move(group)); break;
    case kTagEventNotification: response.event_groups.push_back(std::move(group)); break;
    default: break;  // unsupported-attributes and the rest are of no use to us
  }
}

// Hexadecimal chunk size: digits in either case, one leading "+" allowed, unsigned 64-bit.
PrintResult<std::uint64_t> parse_chunk_size(std::string_view text) {
  // The overflow check rejects a digit when shifting by four would lose high bits. A 17th
  // significant digit therefore fails, while leading zeros never do. A lone "+" is empty after the
  // strip and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return util::Err(PrintError("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return util::Err(PrintError("invalid digit found in string"));
    }
    if (value > (UINT64_MAX >> 4)) return util::Err(PrintError("number too large to fit in target type"));
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

// Only the operation group is opened. Callers append their own operation attributes, further
// groups and the end tag.
std::string ipp_request_header(std::uint16_t operation, std::uint32_t request_id) {
  std::string b;
  b.reserve(128);
  b.push_back(0x01);
  b.push_back(0x01);
  put_u16(b, operation);
  put_u32(b, request_id);
  b.push_back(static_cast<char>(kTagOperation));
  ipp_put_attribute(b, 0x47, "attributes-charset", {"utf-8"});
  ipp_put_attribute(b, 0x48, "attributes-natural-language", {"en"});
  return b;
}

// Each value is written as tag, name length, name, value length, value. For example, name "k" with
// values "a" and "bc" gives 44 00 01 k 00 01 a, then 44 00 00 00 02 b c.
void ipp_put_attribute(std::string& buffer, std::uint8_t tag, std::string_view name,
                       const std::vector<std::string_view>& values) {
  bool first = true;
  for (std::string_view value : values) {
    buffer.push_back(static_cast<char>(tag));
    if (first) {
      put_u16(buffer, static_cast<std::uint16_t>(name.size()));
      buffer.append(name);
      first = false;
    } else {
      put_u16(buffer, 0);
    }
    put_u16(buffer, static_cast<std::uint16_t>(value.size()));
    buffer.append(value);
  }
}

// Without the Connection header, HTTP/1.1 leaves the connection open after the reply.
std::string http_request_head(std::string_view path, std::size_t body_length, bool keep_open) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nContent-Length: {}\r\n{}\r\n",
      path, body_length, keep_open ? "" : "Connection: close\r\n");
}

// Any extension after ';' and surrounding white space are dropped from each size line. The trailer
// after the zero chunk is never read. Trace: "3\r\nabc\r\n0\r\n\r\n" appends "abc", skips five
// bytes, reads size 0 and returns "abc".
PrintResult<std::string> http_dechunk(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  if (rest.size() < 2) return util::Err(PrintError("bad chunk"));
  for (;;) {
    const auto line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return util::Err(PrintError("bad chunk"));
    const std::string line = util::utf8_lossy(rest.substr(0, line_end));
    std::string_view size_text = line;
    if (const auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    auto size = parse_chunk_size(util::trim(size_text));
    if (!size) return util::Err(std::move(size).error());
    if (*size == 0) return out;
    rest.remove_prefix(line_end + 2);
    // Compare without adding to the size, which may be anything up to 2^64 - 1.
    if (rest.size() < 2 || rest.size() - 2 < *size) return util::Err(PrintError("truncated chunk"));
    const auto n = static_cast<std::size_t>(*size);
    out.append(rest.substr(0, n));
    rest.remove_prefix(n + 2);
    // At least the next size line's CRLF must remain after a chunk's data and its CRLF.
    if (rest.size() < 2) return util::Err(PrintError("bad chunk"));
  }
}

// Only the status is read from the eight-byte header; the version and the request id are ignored.
PrintResult<IppResponse> ipp_parse_response(std::string_view body) {
  if (body.size() < 8) return util::Err(PrintError("short IPP response"));
  IppResponse response;
  response.status = get_u16(body, 2);

  std::optional<std::uint8_t> group_tag;
  AttributeGroup group;
  std::string last_name;
  std::size_t pos = 8;
  while (pos < body.size()) {
    const auto tag = static_cast<std::uint8_t>(body[pos]);
    // Delimiter tags 0x00 through 0x0F each close the open group. The end tag returns at once, so
    // any document data after it is ignored.
    if (tag <= 0x0F) {
      ++pos;
      if (group_tag) close_group(response, *group_tag, std::move(group));
      group = {};
      group_tag.reset();
      if (tag == kTagEnd) return response;
      group_tag = tag;
      continue;
    }
    // Each length check subtracts from what is left rather than adding to `pos`, so no sum can
    // overflow.
    if (body.size() - pos < 3) return util::Err(PrintError("truncated"));
    const std::size_t name_len = get_u16(body, pos + 1);
    pos += 3;
    if (body.size() - pos < name_len) return util::Err(PrintError("truncated name"));
    const std::string_view name_bytes = body.substr(pos, name_len);
    pos += name_len;
    if (body.size() - pos < 2) return util::Err(PrintError("truncated"));
    const std::size_t value_len = get_u16(body, pos);
    pos += 2;
    if (body.size() - pos < value_len) return util::Err(PrintError("truncated value"));
    IppValue value = decode_value(tag, body.substr(pos, value_len));
    pos += value_len;
    // An empty name marks a further value of the previous attribute. Values that arrive before any
    // group tag are read and discarded.
    if (!name_bytes.empty()) last_name = util::utf8_lossy(name_bytes);
    if (group_tag) {
      auto it = group.find(last_name);
      if (it == group.end()) it = group.emplace(last_name, std::vector<IppValue>{}).first;
      it->second.push_back(std::move(value));
    }
  }
  // A body without an end tag still returns what was read, with its last group closed.
  if (group_tag) close_group(response, *group_tag, std::move(group));
  return response;
}

// Enum values decode to int32 too, so they are included here.
std::vector<std::int32_t> ipp_int_values(const AttributeGroup& group, std::string_view name) {
  std::vector<std::int32_t> out;
  if (auto it = group.find(name); it != group.end()) {
    for (const auto& v : it->second) {
      if (const auto* i = std::get_if<std::int32_t>(&v)) out.push_back(*i);
    }
  }
  return out;
}

// The views point into the group's strings and go stale once the group changes or is destroyed.
std::vector<std::string_view> ipp_string_values(const AttributeGroup& group, std::string_view name) {
  std::vector<std::string_view> out;
  if (auto it = group.find(name); it != group.end()) {
    for (const auto& v : it->second) {
      if (const auto* s = std::get_if<std::string>(&v)) out.emplace_back(*s);
    }
  }
  return out;
}

// Only the first value is examined: when it is not Text, the result is empty even if later values
// are Text.
std::optional<std::string_view> ipp_string_value(const AttributeGroup& group, std::string_view name) {
  if (auto it = group.find(name); it != group.end() && !it->second.empty()) {
    if (const auto* s = std::get_if<std::string>(&it->second.front())) return std::string_view(*s);
  }
  return std::nullopt;
}

}  // namespace kelvra_core::printing::ipp
