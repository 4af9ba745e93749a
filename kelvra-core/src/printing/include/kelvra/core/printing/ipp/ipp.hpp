#pragma once
// A minimal blocking IPP/1.1 client for the local spooler: request encoding, HTTP/1.1 POSTs
// (one-shot, or on connections kept by an IppClient), chunked-body undoing and reply decoding.
// Byte strings are held in std::string (any byte value allowed).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvra/core/printing/ipp/ipp_endpoint.hpp"
#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::printing::ipp {

// Tags the agent uses.
inline constexpr std::uint8_t kTagOperation = 0x01;
inline constexpr std::uint8_t kTagJob = 0x02;
inline constexpr std::uint8_t kTagEnd = 0x03;
inline constexpr std::uint8_t kTagPrinter = 0x04;
inline constexpr std::uint8_t kTagSubscription = 0x06;
inline constexpr std::uint8_t kTagEventNotification = 0x07;
inline constexpr std::uint8_t kTagInteger = 0x21;
inline constexpr std::uint8_t kTagBoolean = 0x22;
inline constexpr std::uint8_t kTagEnum = 0x23;
inline constexpr std::uint8_t kTagName = 0x42;
inline constexpr std::uint8_t kTagKeyword = 0x44;
inline constexpr std::uint8_t kTagUri = 0x45;

struct IppRaw {
  std::uint8_t tag = 0;
  std::string bytes;
  friend bool operator==(const IppRaw&, const IppRaw&) = default;
};

// One decoded value: Integer (int32), Boolean, Text (UTF-8, repaired) or Raw (anything else).
using IppValue = std::variant<std::int32_t, bool, std::string, IppRaw>;

// Attribute name to its values in arrival order (the order of the names is not kept).
using AttributeGroup = std::map<std::string, std::vector<IppValue>, std::less<>>;

struct IppResponse {
  std::vector<AttributeGroup> printer_groups;
  std::vector<AttributeGroup> job_groups;
  std::vector<AttributeGroup> subscription_groups;  // tag 0x06: the answer to a new subscription
  std::vector<AttributeGroup> event_groups;         // tag 0x07: one per event (Get-Notifications)
  AttributeGroup operation_attributes;  // the last operation-attributes group
  std::uint16_t status = 0;
};

// Version 1.1, the operation and request id, and the charset and language attributes.
std::string ipp_request_header(std::uint16_t operation, std::uint32_t request_id);

// Appends one attribute with all its values (further values carry an empty name). Nothing is
// written for an empty value list.
void ipp_put_attribute(std::string& buffer, std::uint8_t tag, std::string_view name,
                       const std::vector<std::string_view>& values);
inline void ipp_put_attribute(std::string& buffer, std::uint8_t tag, std::string_view name,
                              std::initializer_list<std::string_view> values) {
  ipp_put_attribute(buffer, tag, name, std::vector<std::string_view>(values));
}

// The exact HTTP head sent before a body of `body_length` bytes; it asks the server to close
// the connection after its reply unless `keep_open`.
std::string http_request_head(std::string_view path, std::size_t body_length, bool keep_open = false);

// The longest reply read from the spooler, head included (a hundred printers take about
// 110 KB); a longer one fails as "CUPS reply too large".
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

// Posts the body to the path over a connection of its own and decodes the whole reply.
PrintResult<IppResponse> ipp_post(std::string_view path, std::string_view body, const IppEndpoint& endpoint = {});

// Posts like ipp_post, but keeps the connection open for the next request while the server
// does. A kept connection that the server closed meanwhile is replaced transparently: the
// request goes again on a new one when no byte of the reply came back (only for requests that
// change nothing at the spooler, which are all the agent sends this way). Thread-safe;
// requests that overlap take connections of their own.
class IppClient {
 public:
  explicit IppClient(IppEndpoint endpoint = {});
  ~IppClient();
  IppClient(const IppClient&) = delete;
  IppClient& operator=(const IppClient&) = delete;

  PrintResult<IppResponse> post(std::string_view path, std::string_view body);
  const IppEndpoint& endpoint() const { return endpoint_; }

 private:
  const IppEndpoint endpoint_;
  std::mutex mutex_;
  std::vector<int> idle_;  // open connections waiting for a request, the most recent last
};

// The length of a complete chunked body at the start of `body` (trailer and final empty line
// included); nothing while more bytes are needed. A size line that is not one ends the body
// where the bytes end, for the decoder to report.
std::optional<std::size_t> http_chunked_length(std::string_view body);

// Undoes chunked transfer coding.
PrintResult<std::string> http_dechunk(std::string_view body);

// Decodes an IPP reply body. A non-success status is not an error here.
PrintResult<IppResponse> ipp_parse_response(std::string_view body);

// The Integer values of an attribute, other kinds skipped; empty when absent.
std::vector<std::int32_t> ipp_int_values(const AttributeGroup& group, std::string_view name);
// The Text values of an attribute (borrowed from the group), other kinds skipped.
std::vector<std::string_view> ipp_string_values(const AttributeGroup& group, std::string_view name);
// The first value when it is Text, else absent.
std::optional<std::string_view> ipp_string_value(const AttributeGroup& group, std::string_view name);

}  // namespace kelvra_core::printing::ipp
