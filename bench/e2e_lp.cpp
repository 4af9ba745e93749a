// Stands in for `lp` first on the PATH of both the engine and the floor in
// bench/engine_e2e.py: runs the real lp (KELVRA_BENCH_REAL_LP, default /usr/bin/lp) with the
// same arguments, output and environment, and appends "<start> <end> <exit code> <arguments>"
// to KELVRA_BENCH_LP_LOG, the times in seconds of the wall clock (the clock the fake service
// stamps its logs with). Native, so that what it adds before the real lp starts is one small
// exec, the same for both sides.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

extern char** environ;

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const char* real = std::getenv("KELVRA_BENCH_REAL_LP");
  if (!real || !*real) real = "/usr/bin/lp";
  argv[0] = const_cast<char*>(real);
  const double t0 = now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, real, nullptr, nullptr, argv, environ) != 0) return 127;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double t1 = now();
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (const char* log = std::getenv("KELVRA_BENCH_LP_LOG"); log && *log) {
    char head[96];
    std::snprintf(head, sizeof head, "%.6f %.6f %d", t0, t1, rc);
    std::string line = head;
    for (int i = 1; i < argc; ++i) {
      line += ' ';
      line += argv[i];  // for reading only: the bench never re-splits it
    }
    line += '\n';
    // One append, so a reader never sees half a line.
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  return rc;
}
