// Feeds arbitrary text to the lpoptions reader: it must never crash, and every pair it
// keeps has a key without "=" or blanks and a value no longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvra/core/printing/cups/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : kelvra_core::printing::cups::parse_lpoptions(input)) {
    if (key.empty() || key.find('=') != std::string::npos || key.find(' ') != std::string::npos) std::abort();
    if (value.size() > input.size()) std::abort();
  }
  return 0;
}
