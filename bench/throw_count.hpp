#pragma once
// Exceptions thrown by the program so far (every throw counted, caught or not). For benchmarks
// that show what a change costs in exceptions; linked only into them.
#include <cstddef>

namespace kelvra_bench {

std::size_t exceptions_thrown();

}  // namespace kelvra_bench
