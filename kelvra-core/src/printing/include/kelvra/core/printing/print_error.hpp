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
  // What the tool's failure tells for sure; what the spooler holds is asked of the spooler.
  enum class Kind {
    Answered,     // refused before anything was sent (by the spooler or the tool's own checks)
    Unfinished,   // the tool was stopped at its time limit or killed: the spooler may hold the job
    SpoolerAway,  // stopped before anything was sent: the spooler knew no such queue (down,
                  // restarting, or the queue is gone)
    Unknown,      // failed somewhere along the way: the spooler may hold the job, or a part
                  // of it, or may have printed it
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
