#pragma once
// Structured log events: a level, a target (the module path of the code that logs, for
// example "kelvra_core::engine") and a message. Lines go to standard output.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kelvra_core::util::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level);

struct Event {
  Level level;
  std::string target;
  std::string message;
};

// Installs the process-wide logger: one line per event with time, level, target and
// message; nothing below INFO; ANSI colours only when standard output is a terminal and
// NO_COLOR is unset or empty (a file or a journal gets plain text).
// Throws on failure (the caller ends the program).
void install();

// Control characters of the message are written escaped ("\n", "\x1b", "\u{85}"), so text
// from outside can neither break a line nor forge one.
void write(Level level, std::string_view target, std::string message);

// Called with every event written, of every level, before it goes to the logger; none unless
// set. Must be safe to call from any thread.
using Observer = void (*)(const Event& event);
void set_observer(Observer observer);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// Whether colours are wanted for this environment value of NO_COLOR (null when unset) and
// whether standard output is a terminal.
bool colours_wanted(const char* no_color, bool terminal);

}  // namespace kelvra_core::util::log
