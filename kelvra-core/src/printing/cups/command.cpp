/*
 * Runs external programs through posix_spawnp, optionally under a time limit. spawn builds argv
 * and an environment (inherited entries, with named overrides replacing them), connects each
 * standard stream to a close-on-exec pipe or to /dev/null, and places the child in its own process
 * group. Command::output drains stdout and stderr and then reaps, status only reaps, and
 * spawn_with_stdin returns a ChildWithStdin whose wait closes stdin before reaping. The deadline
 * is fixed when the call starts and is shared by reading and waiting; once it passes, the child's
 * group is killed, the child is reaped and command_timed_out is returned.
 */
#include "kelvra/core/printing/cups/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "kelvra/core/util/text.hpp"

extern char** environ;

namespace kelvra_core::printing::cups {

namespace {

// Also used for posix_spawnp's return code, which is an errno number.
std::error_code errno_code(int err) { return {err, std::system_category()}; }

// Category of command_timed_out; the only value it produces is 1, so message ignores its argument.
class CommandCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "spooler command"; }
  std::string message(int) const override { return "did not finish in time"; }
};

const CommandCategory& command_category() {
  static const CommandCategory category;
  return category;
}

// Measured on steady_clock, so changes to the wall clock do not move it; a command without a time
// limit has no deadline.
Deadline deadline_of(const Command& cmd) {
  if (!cmd.time_limit()) return std::nullopt;
  return std::chrono::steady_clock::now() + *cmd.time_limit();
}

// Milliseconds left for poll(): -1 without a deadline.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounded up, so 2.3 ms left waits 3 ms instead of waking early; a deadline already passed
  // clamps to 0, and the upper bound keeps the count within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Move-only owner of a descriptor, where -1 means none. release gives up ownership without
// closing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

util::Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // Close-on-exec so that children started by other threads at the same time never inherit
  // our ends (a leaked write end would keep a reader waiting forever).
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Err(errno_code(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

enum class Stream { Null, Pipe };

struct Spawned {
  pid_t pid;
  Fd in, out, err;  // our ends of the pipes asked for
};

// An entry matches when it starts with the name followed by '='. For example, "LANG" matches
// "LANG=en_US" but not "LANGUAGE=x", because the character after the name there is 'U'.
bool overridden(const char* entry, const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) {
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
  }
  return false;
}

util::Result<Spawned, std::error_code> spawn(const Command& cmd, Stream in, Stream out, Stream err) {
  // env_strings and argv_strings own the text that envp and argv point into, so they must outlive
  // the posix_spawnp call.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : cmd.env_overrides()) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e, cmd.env_overrides())) envp.push_back(*e);
  }
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(cmd.program());
  for (const auto& a : cmd.arguments()) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Pipes are made only for streams that ask for one; on an early failure, the Fd destructors
  // close the pipes already made.
  Pipe pin, pout, perr;
  if (in == Stream::Pipe) {
    auto p = make_pipe();
    if (!p) return util::Err(p.error());
    pin = std::move(*p);
  }
  if (out == Stream::Pipe) {
    auto p = make_pipe();
    if (!p) return util::Err(p.error());
    pout = std::move(*p);
  }
  if (err == Stream::Pipe) {
    auto p = make_pipe();
    if (!p) return util::Err(p.error());
    perr = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's pipe end is duplicated onto 0, 1 or 2. The copy made by dup2 is not close-on-exec,
  // so only the standard descriptor survives exec.
  auto set_stream = [&](Stream s, int target, int child_end, int flags) {
    if (s == Stream::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  set_stream(in, 0, pin.read.get(), O_RDONLY);
  set_stream(out, 1, pout.write.get(), O_WRONLY);
  set_stream(err, 2, perr.write.get(), O_WRONLY);

  // The child starts with default signal dispositions and an empty mask, whatever the agent
  // has set for its own threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Takes effect only through the SETSIGDEF and SETSIGMASK flags set below.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so that a stuck tool can be killed with everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cmd.program().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::Err(errno_code(rc));
  // Only our ends are returned. The child's ends close here as pin, pout and perr are destroyed,
  // so our reader sees end-of-file once the child and its descendants close theirs.
  return Spawned{pid, std::move(pin.write), std::move(pout.read), std::move(perr.read)};
}

// Blocks until the child ends, retrying when a signal interrupts waitpid.
util::Result<ExitStatus, std::error_code> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::Err(errno_code(errno));
  }
  return ExitStatus{status};
}

// Kills the child's process group and reaps the child (its id stays taken until then, so the
// group cannot be another one's).
std::error_code kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  (void)reap(pid);
  return command_timed_out();
}

// Whether the child has ended (it is left to be reaped), waiting no longer than the deadline.
bool ended_by(pid_t pid, const Deadline& deadline) {
  // A pidfd becomes readable when the process exits. Where the call is unsupported it returns -1,
  // and the sleep-and-check loop below is used instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, poll_timeout(deadline));
      if (n < 0 && errno == EINTR) continue;
      ::close(pidfd);
      // n > 0 means the child exited and n == 0 means the deadline passed. A non-EINTR failure is
      // reported as ended, so that waitpid gives the error.
      return n != 0;  // (a poll failure is left to waitpid)
    }
  }
  // No process descriptors: look every few milliseconds.
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped for reap(), and WNOHANG leaves si_pid at 0 while it still
    // runs. A waitid failure also counts as ended.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) {
      return true;
    }
    if (poll_timeout(deadline) == 0) return false;
    ::usleep(5000);
  }
}

util::Result<ExitStatus, std::error_code> wait_child(pid_t pid, const Deadline& deadline) {
  // Without a deadline the wait blocks for as long as the child runs.
  if (deadline && !ended_by(pid, deadline)) return util::Err(kill_and_reap(pid));
  return reap(pid);
}

// Reads both pipes until both are closed, so that neither can fill up and stall the child.
util::Result<util::Unit, std::error_code> drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes,
                                                const Deadline& deadline) {
  char buf[65536];
  // A stream leaves the poll set once it reads end-of-file, and the loop ends when both have.
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out.get() >= 0) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n++] = &out_bytes;
    }
    if (err.get() >= 0) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n++] = &err_bytes;
    }
    const int ready = ::poll(fds, n, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::Err(errno_code(errno));
    }
    // poll returns 0 only when the timeout ran out, which never happens with -1, that is, with no
    // deadline.
    if (ready == 0) return util::Err(command_timed_out());
    for (nfds_t i = 0; i < n; ++i) {
      // A hung-up pipe also sets revents; its read then returns 0 and the descriptor is closed.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        owners[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return util::Err(errno_code(errno));
      }
    }
  }
  return util::Unit{};
}

}  // namespace

// The comparisons in command_failure and Command::output recognise a timeout by this exact value.
std::error_code command_timed_out() { return {1, command_category()}; }

PrintError command_failure(std::string_view program, std::error_code error) {
  if (error == command_timed_out()) return PrintError(fmt::format("{} did not finish in time", program), error);
  return PrintError::from_system(error);
}

// A child killed by a signal is never a success, even though its raw status may be 0-like in other
// bits.
bool ExitStatus::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(wait_status)) return std::nullopt;
  return WTERMSIG(wait_status);
}

// The moved-from object keeps pid -1 and descriptor -1, so its destructor neither closes nor
// waits.
ChildWithStdin::ChildWithStdin(ChildWithStdin&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)), deadline_(other.deadline_) {}

// stdin is closed first so that a child reading until end-of-file can finish. The wait's result is
// dropped, and the wait is bounded by the deadline when there is one.
ChildWithStdin::~ChildWithStdin() {
  close_stdin();
  if (pid_ > 0) (void)wait();
}

void ChildWithStdin::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

util::Result<util::Unit, std::error_code> ChildWithStdin::write_all(std::string_view bytes) {
  if (stdin_fd_ < 0) return util::Err(errno_code(EBADF));
  // A child that exits early must not take the agent down with SIGPIPE: block it on this
  // thread for the write and swallow a pending one afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A SIGPIPE raised by write goes to the writing thread, so while it is blocked here the write
  // fails with EPIPE instead.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int failure = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure == EPIPE) {
    // A zero timeout consumes the now-pending SIGPIPE without waiting, so it is not delivered when
    // the old mask is restored.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (failure != 0) return util::Err(errno_code(failure));
  return util::Unit{};
}

util::Result<ExitStatus, std::error_code> ChildWithStdin::wait() {
  close_stdin();
  if (pid_ <= 0) return util::Err(errno_code(ECHILD));
  // pid_ becomes -1, so a second call returns ECHILD and the destructor does not wait again.
  return wait_child(std::exchange(pid_, -1), deadline_);
}

util::Result<CommandOutput, std::error_code> Command::output() const {
  const Deadline deadline = deadline_of(*this);
  // stdin comes from /dev/null, so the tool cannot block waiting for input.
  auto spawned = spawn(*this, Stream::Null, Stream::Pipe, Stream::Pipe);
  if (!spawned) return util::Err(spawned.error());
  CommandOutput result;
  auto drained = drain(spawned->out, spawned->err, result.out, result.err, deadline);
  // Closing our read ends before waiting makes a child still writing get EPIPE instead of blocking
  // on a full pipe, which would stall the reap after a read error.
  spawned->out.reset();
  spawned->err.reset();
  // The deadline has already passed, so the child is killed instead of waited for.
  if (!drained && drained.error() == command_timed_out()) return util::Err(kill_and_reap(spawned->pid));
  auto status = wait_child(spawned->pid, deadline);  // reap even when reading failed
  if (!drained) return util::Err(drained.error());
  if (!status) return util::Err(status.error());
  result.status = *status;
  return result;
}

util::Result<ExitStatus, std::error_code> Command::status() const {
  const Deadline deadline = deadline_of(*this);
  // Nothing is piped, so there is nothing to drain before the wait.
  auto spawned = spawn(*this, Stream::Null, Stream::Null, Stream::Null);
  if (!spawned) return util::Err(spawned.error());
  return wait_child(spawned->pid, deadline);
}

util::Result<ChildWithStdin, std::error_code> Command::spawn_with_stdin() const {
  const Deadline deadline = deadline_of(*this);
  auto spawned = spawn(*this, Stream::Pipe, Stream::Null, Stream::Null);
  if (!spawned) return util::Err(spawned.error());
  // The write end passes to ChildWithStdin, which closes it itself. The deadline runs from the
  // spawn, so time spent writing counts against it.
  return ChildWithStdin(spawned->pid, spawned->in.release(), deadline);
}

Command cups_command(std::string_view program) {
  Command cmd{std::string(program)};
  // The C locale is set for the tool's messages and output.
  cmd.env("LC_ALL", "C").env("LANG", "C").env("LC_MESSAGES", "C").time_limit(kCupsCommandLimit);
  return cmd;
}

PrintResult<std::string> run_cups_command(std::string_view program, const std::vector<std::string>& args) {
  auto cmd = cups_command(program);
  cmd.args(args);
  auto output = cmd.output();
  if (!output) return util::Err(command_failure(program, output.error()));
  // A non-zero exit or a death by signal gives only this generic message; stderr is not included.
  if (!output->status.success()) return util::Err(PrintError(fmt::format("{} failed", program)));
  return util::utf8_lossy(output->out);
}

}  // namespace kelvra_core::printing::cups
