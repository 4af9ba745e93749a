#pragma once
// The one error value of the printing subsystem: an English message, optionally with the
// system error underneath it (a tool that could not start, an I/O failure, a bad number).
// Its text is the message alone; the cause is there for whoever wants to look deeper.
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kelvra_core::printing {

class PrintError {
 public:
  // Where a failed hand-over leaves the job, for the engine to act on.
  enum class Kind {
    Answered,     // the spooler (or the tool) gave its answer: it did not take the job
    Unfinished,   // the tool was stopped at its time limit: the spooler may hold the job
    SpoolerAway,  // the tool lost or never reached the spooler (down, restarting)
  };

  explicit PrintError(std::string message) : message_(std::move(message)) {}
  PrintError(std::string message, std::error_code cause) : message_(std::move(message)), cause_(cause) {}
  PrintError(std::string message, Kind kind) : message_(std::move(message)), kind_(kind) {}

  // A system error taken over as it is: the system's own text is the message.
  static PrintError from_system(std::error_code code) { return PrintError(code.message(), code); }
  static PrintError from_errno(int err) { return from_system(std::error_code(err, std::system_category())); }

  // What the engine reports and logs.
  const std::string& text() const { return message_; }
  const std::string& message() const { return message_; }
  const std::optional<std::error_code>& cause() const { return cause_; }
  Kind kind() const { return kind_; }

  friend bool operator==(const PrintError& a, const PrintError& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::optional<std::error_code> cause_;
  Kind kind_ = Kind::Answered;
};

}  // namespace kelvra_core::printing
