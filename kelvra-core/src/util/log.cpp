/*
 * Sends log events to an optional observer and then to a single spdlog logger on standard output,
 * with each line's control characters escaped first. install builds the logger and swaps it in
 * under a mutex. write copies the shared pointer under that mutex and logs outside it, so a
 * concurrent install never frees a logger that is in use. Until install is called, only the
 * observer sees events. DEBUG events reach the observer but never the logger.
 */
#include "kelvra/core/util/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kelvra_core::util::log {

namespace {

std::mutex g_logger_mutex;
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<Observer> g_observer{nullptr};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  // Reached only for a value outside the enumerators.
  return spdlog::level::info;
}

// spdlog's own level names are lower case; ours are ERROR, WARN, INFO.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Padded to one width so that messages line up.
    std::string_view name = msg.level == spdlog::level::err ? "ERROR"
                            : msg.level == spdlog::level::warn ? " WARN"
                            : msg.level == spdlog::level::info ? " INFO"
                                                               : "DEBUG";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Messages carry text from outside (service error codes and messages, spooler output): a
// control character in it must not end the line or start a forged one, nor steer a terminal.
std::string escape_controls(std::string message) {
  // Returns how many bytes the control character at i spans, or 0 when there is none there.
  auto is_control = [](std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return size_t{1};
    // C1 controls (U+0080..U+009F, NEL among them) in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return size_t{2};
    return size_t{0};
  };
  size_t i = 0;
  while (i < message.size() && is_control(message, i) == 0) ++i;
  if (i == message.size()) return message;
  std::string out(message, 0, i);
  while (i < message.size()) {
    const size_t n = is_control(message, i);
    if (n == 0) {
      out += message[i++];
      continue;
    }
    const auto c = static_cast<unsigned char>(message[i + n - 1]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += n == 1 ? fmt::format("\\x{:02x}", c) : fmt::format("\\u{{{:x}}}", c);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

bool colours_wanted(const char* no_color, bool terminal) {
  return terminal && (no_color == nullptr || *no_color == '\0');
}

void install() {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colours_wanted(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1) ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // %^ and %$ mark the coloured span, which covers only the level name. Timestamps are in UTC with
  // microseconds.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("kelvra", sink);
  logger->set_level(spdlog::level::info);
  // Each line at INFO or above, which is every line the logger keeps, is flushed as soon as it is
  // written.
  logger->flush_on(spdlog::level::info);
  std::lock_guard lock(g_logger_mutex);
  g_logger = std::move(logger);
}

void set_observer(Observer observer) { g_observer.store(observer, std::memory_order_release); }

void write(Level level, std::string_view target, std::string message) {
  message = escape_controls(std::move(message));
  if (Observer observer = g_observer.load(std::memory_order_acquire)) {
    // The observer receives the already escaped message and events of every level, including
    // DEBUG.
    observer(Event{level, std::string(target), message});
  }
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_logger_mutex);
    logger = g_logger;
  }
  if (logger && level != Level::Debug) {
    logger->log(to_spdlog(level), "{}: {}", target, message);
  }
}

}  // namespace kelvra_core::util::log
