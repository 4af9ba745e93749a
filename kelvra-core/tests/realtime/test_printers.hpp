#pragma once
// Readable values in test failure messages.
#include <ostream>

#include "kelvra/core/realtime/event.hpp"

namespace kelvra_core::realtime {

inline void PrintTo(const RealtimeEvent& event, std::ostream* os) { *os << describe(event); }

}  // namespace kelvra_core::realtime
