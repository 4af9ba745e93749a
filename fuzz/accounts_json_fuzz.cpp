// Feeds arbitrary bytes to the reader of accounts.json: it must never crash, and whatever it
// accepts must write back to a text that reads to the same accounts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvra/agent/state/account_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra_agent::state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto accounts = parse_accounts_json(text);
  if (!accounts) return 0;
  auto again = parse_accounts_json(accounts_json_text(*accounts));
  if (!again || *again != *accounts) std::abort();
  return 0;
}
