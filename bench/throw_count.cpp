// Counts every throw by standing in for the C++ runtime's __cxa_throw and handing on to it.
// The program's own definition wins over the shared library's for every throw compiled into
// the program (the static libraries and the headers' templates), which is all the agent's code.
#include "throw_count.hpp"

#include <dlfcn.h>

#include <atomic>
#include <typeinfo>

namespace {
std::atomic<std::size_t> thrown{0};
}

namespace kelvra_bench {
std::size_t exceptions_thrown() { return thrown.load(); }
}  // namespace kelvra_bench

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  ++thrown;
  next(object, type, destroy);
  __builtin_unreachable();
}
