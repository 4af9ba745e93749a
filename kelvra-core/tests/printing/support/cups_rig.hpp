#pragma once
// Test access to the CUPS rig (scripts/cups-rig/rig.sh): recording queues on the real
// spooler. Each fixture owns the queues whose names begin with its prefix and removes them
// when it starts and ends, so tests running side by side never touch each other's queues.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvra_test::cups {

// Runs rig.sh with the arguments (and extra environment); its standard output, or nothing
// when it failed (the failure is reported to GoogleTest).
std::optional<std::string> rig(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts the spooler and installs the back end once per process; false when that is not
// possible here (not root, no CUPS).
bool rig_available();

class RigQueues {
 public:
  // `cups_server`: the CUPS_SERVER of another spooler (a LocalSpooler's socket); empty for
  // the machine's own.
  explicit RigQueues(std::string prefix, std::string cups_server = "");
  ~RigQueues();
  RigQueues(const RigQueues&) = delete;
  RigQueues& operator=(const RigQueues&) = delete;

  // Creates the queue prefix + suffix and returns its name.
  std::string add(const std::string& suffix, const std::string& device_uri = "");
  void set_mode(const std::string& queue, const std::string& mode);
  void say(const std::string& queue, const std::vector<std::string>& lines);
  void pause(const std::string& queue);
  void make_default(const std::string& queue);
  std::filesystem::path out_dir(const std::string& queue) const;
  // The documents the back end recorded for a job, in order.
  std::vector<std::string> documents(const std::string& queue, const std::string& job_id) const;
  bool started(const std::string& queue, const std::string& job_id) const;
  // The ids of the jobs that have recorded documents, ascending.
  std::vector<int> printed_jobs(const std::string& queue) const;

 private:
  std::vector<std::pair<std::string, std::string>> env() const;
  std::string prefix_;
  std::string server_;
};

// A second cupsd of our own in a temporary folder, on its local socket only (and on a
// 127.0.0.1 port when asked), stopped when this ends.
class LocalSpooler {
 public:
  // `conf`: lines added to its cupsd.conf (PreserveJobHistory No, ...).
  explicit LocalSpooler(std::optional<int> port = std::nullopt, std::string conf = {});
  ~LocalSpooler();
  LocalSpooler(const LocalSpooler&) = delete;
  LocalSpooler& operator=(const LocalSpooler&) = delete;
  bool ok() const { return !socket_.empty(); }
  const std::string& socket() const { return socket_; }
  void stop();
  // Stops it and starts it again on the same socket and port, with the same queues.
  bool restart();

 private:
  bool start();
  std::optional<int> port_;
  std::string conf_;
  std::filesystem::path dir_;
  std::string socket_;
  bool running_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A TCP port on 127.0.0.1 that nothing listens on (connections are refused).
int closed_port();
// A free port for a server to bind to.
int free_port();

// Polls until the condition holds or the limit passes (waiting on the real spooler).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Small shell scripts standing in for tools, in a folder that `path()` puts first on PATH.
class FakeTools {
 public:
  FakeTools();
  void add(const std::string& name, const std::string& body);
  const std::string& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace kelvra_test::cups
