/*
 * Assembles an IPP reply as a byte string through chained calls. The constructor writes the fixed
 * header. group() and end() add a single tag byte. value() and its typed wrappers each append a
 * tag, a length-prefixed name and a length-prefixed value. u16 and u32 write every number high
 * byte first, and bytes() returns what has been built so far.
 */
#pragma once
// Builds IPP reply bytes by hand, independent of the encoder under test.
#include <cstdint>
#include <string>

namespace kelvra_test::cups {

class IppReply {
 public:
  explicit IppReply(std::uint16_t status, std::uint32_t request_id = 1) {
    // The header is eight bytes: two version bytes, then two status bytes, then four request-id
    // bytes. Status 0x0400 with id 7 gives 01 01 04 00 00 00 00 07.
    bytes_ = std::string("\x01\x01", 2) + u16(status) + u32(request_id);
  }
  IppReply& group(std::uint8_t tag) {
    bytes_.push_back(static_cast<char>(tag));
    return *this;
  }
  IppReply& end() { return group(0x03); }
  // One value; an empty name continues the previous attribute.
  IppReply& value(std::uint8_t tag, const std::string& name, const std::string& value) {
    bytes_.push_back(static_cast<char>(tag));
    bytes_ += u16(static_cast<std::uint16_t>(name.size())) + name;
    bytes_ += u16(static_cast<std::uint16_t>(value.size())) + value;
    return *this;
  }
  IppReply& text(const std::string& name, const std::string& v) { return value(0x44, name, v); }
  IppReply& name(const std::string& name, const std::string& v) { return value(0x42, name, v); }
  IppReply& integer(const std::string& name, std::int32_t v) {
    // The signed value is cast to its two's-complement bits, so -1 is written as FF FF FF FF with
    // a length of 4.
    return value(0x21, name, u32(static_cast<std::uint32_t>(v)));
  }
  IppReply& enumeration(const std::string& name, std::int32_t v) {
    return value(0x23, name, u32(static_cast<std::uint32_t>(v)));
  }
  IppReply& boolean(const std::string& name, bool v) { return value(0x22, name, std::string(1, v ? '\x01' : '\x00')); }
  IppReply& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

  static std::string u16(std::uint16_t v) {
    // 0x1234 becomes the bytes 12 34.
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  }
  static std::string u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }

 private:
  std::string bytes_;
};

}  // namespace kelvra_test::cups
