#pragma once
// Lets tests see the log events written while a capture is alive (events of every level,
// INFO and above as well as DEBUG), in the order they were written. Built on the log's observer,
// which the first capture sets for good.
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::util::log {

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events of this level and target whose message contains `needle`.
  size_t count(Level level, std::string_view target, std::string_view needle = {}) const;

  void record(const Event& event);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace kelvra_core::util::log
