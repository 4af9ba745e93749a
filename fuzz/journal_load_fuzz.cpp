// Feeds arbitrary bytes to the journal's loader: it must never crash, and whatever it
// accepts must write back to a text that loads to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvra/core/engine/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra_core::engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = journal_parse(text);
  if (!entries) return 0;
  auto again = journal_parse(journal_serialize(Journal{{}, *entries}));
  if (!again || *again != *entries) std::abort();
  return 0;
}
