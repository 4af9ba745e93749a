// What a watched job, a job task's pauses and a download's writer cost, in a form that two
// builds run side by side (bench/costs.sh runs main's and this tree's one after the other):
//
//   costs_bench watch QUEUE SECONDS  hands one job to QUEUE (the spooler of CUPS_SERVER; a rig
//                                    queue that keeps it printing) and watches it for SECONDS
//                                    on the real clock with the spooler's job events, as the
//                                    agent does: reads of the events, queries, exceptions
//   costs_bench pauses               300 pauses of 2 s of each kind of a job task in virtual
//                                    time: exceptions
//   costs_bench writer [JOBS] [KIB]  JOBS downloads of KIB KiB through DocumentWriter (each piece
//                                    written at once, as the pool would): page faults and CPU
//
// Each prints "name value" lines. Run by hand (see bench/README.md).
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_agent_api.hpp"
#include "fake_print_backend.hpp"
#include "kelvra/core/api/document_writer.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/spooler_events.hpp"
#include "kelvra/core/engine/watch.hpp"
#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/printing/cups/job_events.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/watch.hpp"
#include "throw_count.hpp"
#include "virtual_runtime.hpp"

namespace {

using namespace kelvra_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The spooler's job events, each read counted.
class CountingFeed final : public printing::JobEventFeed {
 public:
  // Wraps another job event feed and counts only reads; subscribe passes straight through and is
  // never counted.
  explicit CountingFeed(std::shared_ptr<printing::JobEventFeed> inner) : inner_(std::move(inner)) {}
  printing::PrintResult<std::int32_t> subscribe() override { return inner_->subscribe(); }
  // The count goes up before the call is forwarded, so a read that fails is counted as well.
  printing::PrintResult<printing::JobEventBatch> events_since(std::int32_t subscription, std::int32_t from) override {
    ++reads;
    return inner_->events_since(subscription, from);
  }
  // Read once in watch after the run and divided by the minutes watched to give
  // event_reads_per_min.
  std::atomic<std::size_t> reads{0};

 private:
  std::shared_ptr<printing::JobEventFeed> inner_;
};

// The spooler itself, each query of a job counted.
class CountingBackend final : public printing::PrintBackend {
 public:
  using Found = printing::PrintResult<std::optional<printing::HandedOverJob>>;
  printing::PrintResult<std::vector<printing::Printer>> list_printers() override { return cups_.list_printers(); }
  printing::PrintResult<std::string> submit_job(const printing::PrintRequest& request) override {
    return cups_.submit_job(request);
  }
  // Only this method counts; answered_job_state and the other calls forward to the spooler without
  // touching queries.
  printing::PrintResult<printing::JobState> query_job_state(std::string_view printer, std::string_view job) override {
    ++queries;
    return cups_.query_job_state(printer, job);
  }
  printing::PrintResult<printing::JobState> answered_job_state(std::string_view printer,
                                                              std::string_view job) override {
    return cups_.answered_job_state(printer, job);
  }
  printing::PrintResult<util::Unit> cancel_job(std::string_view printer, std::string_view job) override {
    return cups_.cancel_job(printer, job);
  }
  printing::PrintResult<util::Unit> resume_paused_printers() override { return cups_.resume_paused_printers(); }
  // The handed-over job lookup also forwards without counting, so job_queries_per_min reflects
  // query_job_state calls alone.
  Found find_handed_over_job(const printing::PrintRequest& request) override {
    return cups_.find_handed_over_job(request);
  }
  std::atomic<std::size_t> queries{0};

 private:
  printing::cups::CupsBackend cups_;
};

// Builds the claimed job that watch records in the journal and then follows; its printer is the
// queue given on the command line, and its id is fixed because only one job runs per process.
api::ClaimedJob bench_job(const std::string& printer) {
  api::ClaimedJob job;
  job.id = "bench-1";
  job.claim_token = "tok-bench-1";
  job.status = "transferring";
  job.printer_system_name = printer;
  job.copies = 1;
  job.page_count = 1;
  job.download_url = "https://files.test/bench-1";
  return job;
}

// Puts the spool folder under dir and starts the journal empty at dir/journal.json, so each run
// begins with no earlier entries.
std::shared_ptr<engine::Engine> make_engine(const fs::path& dir, std::shared_ptr<api::AgentApi> api,
                                            std::shared_ptr<printing::PrintBackend> backend,
                                            std::shared_ptr<util::Clock> clock,
                                            std::shared_ptr<util::BlockingPool> pool,
                                            std::shared_ptr<engine::SpoolerEvents> events) {
  fs::create_directories(dir / "spool");
  // The receiving side is dropped at once, so status updates from the engine go to a sender with
  // no kept receiver.
  auto [tx, rx] = util::make_watch(engine::EngineStatus{});
  (void)rx;
  api::DeviceInfo device{"linux", "host", "Linux 6", "0.2.3", "install-1", "Host"};
  return std::make_shared<engine::Engine>(engine::EngineParts{dir / "spool", device, engine::EngineConfig{}, api,
                                                              backend, std::move(tx),
                                                              engine::Journal{dir / "journal.json", {}}, clock, pool,
                                                              events, nullptr});
}

// Adds user and system time for the whole process in milliseconds, summing seconds and
// microseconds separately: 1 s and 500000 us of user time plus 250000 us of system time gives 1000
// + 750 = 1750 ms.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Counts minor faults since the process started; callers use only the difference between two
// readings.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// done refers to a local in watch, which keeps running the io_context until it is set, so that
// local outlives this coroutine.
boost::asio::awaitable<void> follow(std::shared_ptr<engine::Engine> e, api::ClaimedJob job, std::string id,
                                    bool& done) {
  (void)co_await engine::watch_print_job(e->job_task(), std::move(job), std::move(id));
  done = true;
}

// Waits on the same clock the engine uses, then stops the job task's loop so the watch ends once
// the given seconds are up.
boost::asio::awaitable<void> stop_after(std::shared_ptr<engine::Engine> e, std::shared_ptr<util::Clock> clock,
                                        int seconds) {
  co_await clock->sleep_for(std::chrono::seconds(seconds));
  e->job_task().loop.stop();
}

int watch(const std::string& queue, int seconds) {
  // The folder is named by process id and cleared first, so leftovers from an earlier run with the
  // same id cannot mix into this one.
  const fs::path dir = fs::path("/var/tmp") / ("kelvra-costs-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream pdf(dir / "job.pdf");
    pdf << "%PDF-1.4\ncosts bench\n%%EOF\n";
  }
  boost::asio::io_context io;
  auto clock = util::real_clock();
  // One pool of 8 threads is shared by the spooler events and the engine.
  auto pool = std::make_shared<util::BlockingPool>(8);
  auto backend = std::make_shared<CountingBackend>();
  auto feed = std::make_shared<CountingFeed>(std::make_shared<printing::cups::CupsJobEvents>());
  auto events = std::make_shared<engine::SpoolerEvents>(io.get_executor(), feed, clock, pool);
  auto engine = make_engine(dir, std::make_shared<engine::testing::FakeAgentApi>(clock), backend, clock, pool, events);

  printing::PrintRequest request;
  request.printer = queue;
  request.path = dir / "job.pdf";
  request.title = "costs bench";
  // Submitted through the counting backend, but submit_job is not one of the counted calls.
  auto submitted = backend->submit_job(request);
  if (!submitted) {
    std::fprintf(stderr, "submit failed: %s\n", submitted.error().text().c_str());
    return 1;
  }
  const std::string os_job_id = *submitted;
  const api::ClaimedJob job = bench_job(queue);
  {
    // Recording the Submitted phase makes the engine treat the job as already handed to the
    // spooler; the held journal is released at the end of the block, before watching starts.
    auto held = engine->journal().try_hold();
    (void)held.record_phase(job, engine::Phase::Submitted{os_job_id}, nlohmann::json::object());
  }

  // Baselines are taken after setup, so the PDF write, the submit and the journal write are not
  // part of the figures.
  const std::size_t thrown_before = kelvra_bench::exceptions_thrown();
  const double cpu_before = process_cpu_ms();
  const auto started = std::chrono::steady_clock::now();
  bool ended = false;
  boost::asio::co_spawn(io, follow(engine, job, os_job_id, ended), boost::asio::detached);
  boost::asio::co_spawn(io, stop_after(engine, clock, seconds), boost::asio::detached);
  while (!ended) io.run_one();
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  const std::size_t thrown = kelvra_bench::exceptions_thrown() - thrown_before;
  const double cpu = process_cpu_ms() - cpu_before;

  (void)backend->cancel_job(queue, os_job_id);
  std::printf("job %s on %s watched %.2f min\n", os_job_id.c_str(), queue.c_str(), minutes);
  std::printf("event_reads_per_min %.0f\n", static_cast<double>(feed->reads.load()) / minutes);
  std::printf("job_queries_per_min %.1f\n", static_cast<double>(backend->queries.load()) / minutes);
  std::printf("exceptions_per_min %.1f\n", static_cast<double>(thrown) / minutes);
  std::printf("agent_cpu_ms_per_min %.1f\n", cpu / minutes);
  events.reset();
  // After the events object is released, the io_context gets 200 ms to run handlers still queued
  // before the folder is removed.
  io.run_for(200ms);
  fs::remove_all(dir);
  return 0;
}

// Each round awaits one pause of each kind and counts those that returned true, so 300 rounds give
// at most 600.
boost::asio::awaitable<int> pause_many(std::shared_ptr<engine::Engine> e, int count) {
  int done = 0;
  for (int i = 0; i < count; ++i) {
    const bool went_on = co_await engine::pause_unless_stopped(e->job_task(), 2s);
    done += went_on ? 1 : 0;
    const bool went_on_too = co_await engine::pause_for_cancel_unless_stopped(e->job_task(), 2s);
    done += went_on_too ? 1 : 0;
  }
  co_return done;
}

// Uses virtual time, so 600 pauses of 2 s make the 1200 s, or 20 minutes, in the printed line
// without waiting that long; the engine gets no spooler events.
int pauses() {
  constexpr int kPauses = 300;
  util::VirtualRuntime rt;
  const fs::path dir = fs::path("/var/tmp") / ("kelvra-costs-pauses-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto engine = make_engine(dir, std::make_shared<engine::testing::FakeAgentApi>(rt.clock()),
                            std::make_shared<engine::testing::FakePrintBackend>(), rt.clock(),
                            std::make_shared<util::BlockingPool>(2), nullptr);
  const std::size_t thrown_before = kelvra_bench::exceptions_thrown();
  const double cpu_before = process_cpu_ms();
  const int done = rt.run(pause_many(engine, kPauses));
  const double cpu = process_cpu_ms() - cpu_before;
  const std::size_t thrown = kelvra_bench::exceptions_thrown() - thrown_before;
  std::printf("pauses %d (2 x %d of 2 s, 20 min of virtual time)\n", done, kPauses);
  std::printf("exceptions %zu\n", thrown);
  // cpu is in milliseconds, so multiplying by 1e3 and dividing by the completed pauses gives
  // microseconds per pause.
  std::printf("cpu_us_per_pause %.1f\n", cpu * 1e3 / done);
  engine.reset();
  fs::remove_all(dir);
  return 0;
}

int writer(int jobs, std::size_t bytes) {
  // One file is reused by every download and truncated at each open.
  const fs::path file = fs::path("/var/tmp") / ("kelvra-costs-writer-" + std::to_string(::getpid()));
  const std::vector<char> chunk(16 * 1024, 'x');  // what one read of the socket hands on
  auto download = [&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto w = std::make_shared<api::DocumentWriter>(fd);
    // Sends whole 16 KiB chunks until at least bytes have gone: 1024 KiB takes 64 chunks, while
    // 1000 KiB takes 63, which is 1008 KiB.
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      // The callable returned by start_piece is run at once on this thread instead of on a pool;
      // it is handed w, the same shared writer.
      if (w->piece_ready()) w->start_piece(w)();
      // Any refused chunk aborts the run, so the printed figures only come from downloads where
      // every take succeeded.
      if (!w->take(chunk.data(), chunk.size())) std::abort();  // the last piece was written at once
    }
    // A truthy result from write_rest is treated as failure and aborts.
    if (w->write_rest()) std::abort();
  };
  // The warm-up download runs before both baselines, so its page faults and CPU are left out of
  // the averages.
  download();  // the first one maps its pieces in both builds
  const long faults_before = minor_faults();
  const double cpu_before = process_cpu_ms();
  for (int i = 0; i < jobs; ++i) download();
  // Faults and CPU are divided by jobs to give per-download averages.
  const double faults = static_cast<double>(minor_faults() - faults_before) / jobs;
  const double cpu = (process_cpu_ms() - cpu_before) / jobs;
  std::printf("downloads %d of %zu KiB\n", jobs, bytes / 1024);
  std::printf("page_faults_per_download %.1f\n", faults);
  std::printf("cpu_ms_per_download %.3f\n", cpu);
  fs::remove(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's own allocator settings (kelvra_agent.cpp): large blocks mapped apart, returned.
  mallopt(M_ARENA_MAX, 1);
  // Both thresholds are 128 KiB in bytes.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  const std::string mode = argc > 1 ? argv[1] : "";
  // watch needs exactly a queue and a number of seconds; atoi turns text that is not a number into
  // 0.
  if (mode == "watch" && argc == 4) return watch(argv[2], std::atoi(argv[3]));
  if (mode == "pauses") return pauses();
  if (mode == "writer") {
    // Defaults to 200 downloads of 1024 KiB; the size is given in KiB and passed on in bytes.
    const int jobs = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::size_t kib = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 1024;
    return writer(jobs, kib * 1024);
  }
  // Bad usage exits with 2, unlike a failed submit in watch, which returns 1.
  std::fprintf(stderr, "usage: costs_bench watch QUEUE SECONDS | pauses | writer [JOBS] [KIB]\n");
  return 2;
}
