#pragma once
// Starting the spooler's command-line tools: found through the agent's search path, each
// argument one word (no shell ever), and always in the C locale so that their output reads
// the same on every machine.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvra/core/printing/print_backend.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::printing::cups {

// How a finished child ended.
struct ExitStatus {
  int wait_status = 0;
  bool success() const;  // exited normally with code 0
  // The signal that ended it, if one did.
  std::optional<int> signal() const;
};

struct CommandOutput {
  ExitStatus status;
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The error of a tool that did not end within its time limit; it was killed together with
// every process it started (its process group).
std::error_code command_timed_out();

// A start, wait or time-limit failure of `program` as a PrintError: "{program} did not finish
// in time" for the time limit, else the system's text.
PrintError command_failure(std::string_view program, std::error_code error);

// A started child whose standard input is a pipe (standard output and error discarded).
class ChildWithStdin {
 public:
  ChildWithStdin(int pid, int stdin_fd, Deadline deadline = std::nullopt)
      : pid_(pid), stdin_fd_(stdin_fd), deadline_(deadline) {}
  ChildWithStdin(ChildWithStdin&& other) noexcept;
  ChildWithStdin& operator=(ChildWithStdin&&) = delete;
  ~ChildWithStdin();  // closes the pipe and reaps the child if not done yet

  // Writes all bytes to the child's standard input (interrupted writes retried).
  util::Result<util::Unit, std::error_code> write_all(std::string_view bytes);
  void close_stdin();
  bool has_stdin() const { return stdin_fd_ >= 0; }
  // Past the command's time limit the child and its group are killed: command_timed_out().
  util::Result<ExitStatus, std::error_code> wait();

 private:
  int pid_;
  int stdin_fd_;
  Deadline deadline_;
};

// A configured, unstarted command.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  template <class Range>
  Command& args(const Range& range) {
    for (const auto& a : range) args_.emplace_back(a);
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Longest run from the start to the end; a child still running then is killed with its
  // process group and the call fails with command_timed_out(). None: no limit.
  Command& time_limit(std::optional<std::chrono::milliseconds> limit) {
    time_limit_ = limit;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // Variables set on top of the inherited environment.
  const std::vector<std::pair<std::string, std::string>>& env_overrides() const { return env_; }
  std::optional<std::chrono::milliseconds> time_limit() const { return time_limit_; }

  // Runs to completion: standard input empty, standard output and error captured.
  util::Result<CommandOutput, std::error_code> output() const;
  // Runs to completion with all three standard streams on /dev/null; only the exit status counts.
  util::Result<ExitStatus, std::error_code> status() const;
  // Starts with standard input a pipe; standard output and error on /dev/null.
  util::Result<ChildWithStdin, std::error_code> spawn_with_stdin() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::chrono::milliseconds> time_limit_;
};

// The time limit of every spooler tool: a scheduler that has stopped answering makes `lp`
// and `lpstat` wait for ever, and no caller may be held that long.
inline constexpr std::chrono::milliseconds kCupsCommandLimit{60'000};

// The time limit of the `lp` that hands a document over. It runs on the blocking pool and
// holds no loop, so it waits far longer than the quick queries: a scheduler that thaws late
// still gets the job, and whatever the limit cuts off is reported as unknown, never refused.
inline constexpr std::chrono::milliseconds kHandoverLimit{15 * 60'000};

// The command for one spooler tool: LC_ALL, LANG and LC_MESSAGES set to "C" on top of the
// agent's own environment, the program looked up in the agent's PATH when it is started,
// limited to kCupsCommandLimit.
Command cups_command(std::string_view program);

// Runs a tool to completion and returns its standard output (invalid UTF-8 replaced).
// Errors: the system's text when it cannot start; "{program} did not finish in time";
// "{program} failed" when it does not exit 0.
PrintResult<std::string> run_cups_command(std::string_view program, const std::vector<std::string>& args);

}  // namespace kelvra_core::printing::cups
