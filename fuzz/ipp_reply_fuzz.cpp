// Feeds arbitrary bytes to the IPP reply decoder and the chunked-body decoder: they must end
// in a value or one of their errors, never read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvra/core/printing/ipp/ipp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra_core::printing::ipp;
  // A copy of exactly the input size, so that the sanitizer sees any read past its end.
  const std::string input(reinterpret_cast<const char*>(data), size);

  if (auto reply = ipp_parse_response(input)) {
    for (const auto& group : reply->printer_groups) {
      (void)ipp_string_value(group, "printer-name");
      (void)ipp_int_values(group, "marker-levels");
    }
  } else {
    const auto& t = reply.error().text();
    if (t != "short IPP response" && t != "truncated" && t != "truncated name" && t != "truncated value") std::abort();
  }

  if (auto body = http_dechunk(input)) {
    if (body->size() > input.size()) std::abort();  // chunks only ever shrink the body
    (void)ipp_parse_response(*body);
  }
  return 0;
}
