#include "kelvra/core/util/async/context_life.hpp"

#include <vector>

namespace kelvra_core::util {

void ContextLife::keep_forever(std::shared_ptr<void> value) {
  // Never freed: what is kept here must never be destroyed.
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(value));
}

}  // namespace kelvra_core::util
