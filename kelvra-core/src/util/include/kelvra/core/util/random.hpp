#pragma once
// Random bytes of cryptographic quality from the operating system.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvra_core::util {

// Fills `out` from the OS random source. Throws std::system_error if the source fails,
// which callers treat as fatal: there is no safe fallback for ids and verifiers.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace kelvra_core::util
