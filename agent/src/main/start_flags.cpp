#include "kelvra/agent/main/start_flags.hpp"

#include <string_view>

namespace kelvra_agent::main {

bool start_hidden(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--hidden") return true;
  }
  return false;
}

}  // namespace kelvra_agent::main
