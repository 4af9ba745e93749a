// Job engine benchmarks, run by hand (see bench/README.md):
//   - the journal with 1,000 entries: serialising, parsing, and the whole rewrite
//     (journal_save: temporary file, flush to the device, rename);
//   - the five journal writes of one job in a journal that already holds 10, 100 or 1,000
//     finished entries, through the journal's writer beside the whole serialisation at every
//     change that it replaced;
//   - the engine's own cost of one job that prints: run_job_task from the claim to the
//     reported final status, with a service and a spooler that answer at once, so that what
//     is measured is the engine itself (journal writes, file checks, blocking-pool hops);
//     also with 10, 50, 100 and 1,000 finished entries already in the journal, CPU time
//     counted over all the process's threads.
// Each runs with its files on a RAM file system (/dev/shm: the flush costs nothing, so the
// figure is CPU) and on the build disk (/var/tmp: the flushes are real).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kelvra/core/api/agent_api.hpp"
#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/final_report.hpp"
#include "kelvra/core/engine/job_task.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/write_atomic.hpp"
#include "virtual_runtime.hpp"
#include "kelvra/core/util/async/watch.hpp"

namespace {

using namespace kelvra_core;
namespace fs = std::filesystem;
using nlohmann::json;

const char* folder_of(int where) { return where == 0 ? "/dev/shm" : "/var/tmp"; }

struct ScratchDir {
  explicit ScratchDir(const char* base) {
    path = fs::path(base) / ("kelvra-engine-bench-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A journal like a busy account's: every phase, the details of real final statuses.
engine::Journal journal_of(size_t n, const fs::path& path) {
  std::map<std::string, engine::Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    const std::string id = "3f2c9a1e-" + std::to_string(100000 + i) + "-4c1d-9a7e-5b2f0c8d1e7a";
    engine::Phase phase = engine::Phase::Claimed{};
    json detail = json::object();
    switch (i % 4) {
      case 1: phase = engine::Phase::Submitted{std::to_string(1000 + i)}; break;
      case 2:
        phase = engine::Phase::Done{"completed", true};
        detail = engine::completed_detail(std::to_string(1000 + i));
        break;
      case 3:
        phase = engine::Phase::Done{"failed", false};
        detail = engine::error_detail(engine::error_code::kFileInvalid, engine::kFileInvalidMessage);
        break;
      default: break;
    }
    entries[id] = engine::Entry{id, "ct_" + std::string(40, 'a' + static_cast<char>(i % 26)), "Office_Laser_M404",
                                std::move(phase), 1'800'000'000 + i, std::move(detail)};
  }
  return engine::Journal{path, std::move(entries)};
}

void BM_JournalSerialize(benchmark::State& state) {
  auto j = journal_of(static_cast<size_t>(state.range(0)), "/dev/null");
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = engine::journal_serialize(j);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JournalSerialize)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_JournalParse(benchmark::State& state) {
  const auto text = engine::journal_serialize(journal_of(static_cast<size_t>(state.range(0)), "/dev/null"));
  for (auto _ : state) {
    auto entries = engine::journal_parse(text);
    if (!entries) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_JournalParse)->Arg(1000)->Unit(benchmark::kMicrosecond);

// args: entries, where (0 = /dev/shm, 1 = /var/tmp)
void BM_JournalSave(benchmark::State& state) {
  ScratchDir dir(folder_of(static_cast<int>(state.range(1))));
  auto j = journal_of(static_cast<size_t>(state.range(0)), dir.path / "journal-bench.json");
  for (auto _ : state) {
    if (engine::journal_save(j)) state.SkipWithError("save failed");
  }
  state.SetLabel(folder_of(static_cast<int>(state.range(1))));
}
BENCHMARK(BM_JournalSave)->Args({1000, 0})->Args({1000, 1})->Args({0, 1})->Unit(benchmark::kMicrosecond);

// A journal after `n` jobs that printed: every entry done, reported and kept for the week.
engine::Journal finished_journal_of(size_t n, const fs::path& path) {
  std::map<std::string, engine::Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    const std::string id = "3f2c9a1e-" + std::to_string(100000 + i) + "-4c1d-9a7e-5b2f0c8d1e7a";
    entries[id] = engine::Entry{id, "ct_" + std::string(40, 'a' + static_cast<char>(i % 26)), "Office_Laser_M404",
                                engine::Phase::Done{"completed", true}, 1'800'000'000 + i,
                                engine::completed_detail(std::to_string(1000 + i))};
  }
  return engine::Journal{path, std::move(entries)};
}

// The journal's rewrite as it was before the writer kept each entry's text: the whole journal
// serialised afresh into a new string at every change.
std::error_code save_serialising_everything(const fs::path& path, const std::map<std::string, engine::Entry>& entries) {
  return util::write_atomic(path, engine::journal_serialize(entries), util::FileAccess::Private);
}

// The five journal writes of one job that prints (claimed, submitting, submitted, done,
// reported) in a journal that already holds `finished` finished entries.
// args: finished entries, writer (0 = whole serialisation each time, 1 = the journal's
// writer), where (0 = /dev/shm, 1 = /var/tmp)
void BM_JobJournalWrites(benchmark::State& state) {
  const bool old_way = state.range(1) == 0;
  ScratchDir dir(folder_of(static_cast<int>(state.range(2))));
  auto j = finished_journal_of(static_cast<size_t>(state.range(0)), dir.path / "journal-bench.json");
  auto entries = j.entries();  // the whole serialisation's own copy
  const std::string id = "3f2c9a1e-0500-4c1d-9a7e-5b2f0c8d1e7a";  // lands among the others
  auto record = [&](engine::Phase phase, json detail) {
    if (old_way) {
      entries[id] = engine::Entry{id, "ct", "Office", std::move(phase), engine::unix_now(), std::move(detail)};
      return save_serialising_everything(j.path, entries);
    }
    return engine::journal_record(j, id, "ct", "Office", std::move(phase), std::move(detail));
  };
  (void)engine::journal_save(j);  // the writer starts as after the engine's first save
  for (auto _ : state) {
    std::error_code failed;
    failed = failed ? failed : record(engine::Phase::Claimed{}, json::object());
    failed = failed ? failed : record(engine::Phase::Submitting{}, json::object());
    failed = failed ? failed : record(engine::Phase::Submitted{"17"}, json::object());
    failed = failed ? failed : record(engine::Phase::Done{"completed", false}, engine::completed_detail("17"));
    if (!failed) {
      if (old_way) {
        entries[id].phase = engine::Phase::Done{"completed", true};
        failed = save_serialising_everything(j.path, entries);
      } else {
        failed = engine::journal_mark_reported(j, id);
      }
    }
    if (failed) state.SkipWithError("save failed");
    state.PauseTiming();
    // The next round is a new job in the same journal.
    if (old_way) entries.erase(id);
    else (void)engine::journal_remove(j, id);
    state.ResumeTiming();
  }
  state.SetLabel(std::string(old_way ? "whole serialisation, " : "writer, ") +
                 folder_of(static_cast<int>(state.range(2))));
}
BENCHMARK(BM_JobJournalWrites)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}, {0}})
    ->Unit(benchmark::kMicrosecond);

// A service that accepts everything at once and serves a small PDF.
class InstantService final : public api::AgentApi {
 public:
  boost::asio::awaitable<api::ApiResult<api::HeartbeatReply>> send_heartbeat(api::DeviceInfo) override {
    co_return api::HeartbeatReply{};
  }
  boost::asio::awaitable<api::ApiStatus> go_offline(std::string) override { co_return util::Unit{}; }
  boost::asio::awaitable<api::ApiStatus> send_printers(std::vector<printing::Printer>) override {
    co_return util::Unit{};
  }
  boost::asio::awaitable<api::ApiResult<std::optional<api::ClaimedJob>>> claim() override {
    co_return std::optional<api::ClaimedJob>{};
  }
  boost::asio::awaitable<api::ApiResult<api::ClaimedJob>> job_download(std::string, std::string) override {
    co_return util::Err(api::ApiError(api::ApiError::Http{404, "not_found", nullptr}));
  }
  boost::asio::awaitable<api::ApiResult<api::JobAck>> job_status(std::string, std::string, std::string status,
                                                                 json) override {
    co_return api::JobAck{std::move(status), false};
  }
  boost::asio::awaitable<api::ApiStatus> job_release(std::string, std::string, std::string) override {
    co_return util::Unit{};
  }
  boost::asio::awaitable<api::ApiResult<std::vector<api::InflightJob>>> jobs_inflight() override {
    co_return std::vector<api::InflightJob>{};
  }
  boost::asio::awaitable<api::ApiResult<api::DownloadedFile>> download_file(
      std::string, std::filesystem::path destination, std::shared_ptr<util::BlockingPool>) override {
    std::ofstream(destination, std::ios::binary) << document;
    // As the real download does, the summary is worked out from the bytes as they are written.
    api::DocumentDigest digest;
    digest.add(document.data(), document.size());
    co_return *digest.finish();
  }
  boost::asio::awaitable<void> send_log(std::string, std::string, std::string, std::optional<std::string>) override {
    co_return;
  }
  std::string document = "%PDF-1.4\n" + std::string(16 * 1024, 'x') + "\n%%EOF\n";
};

// A spooler that takes every job and has finished it by the first look.
class InstantSpooler final : public printing::PrintBackend {
 public:
  printing::PrintResult<std::vector<printing::Printer>> list_printers() override {
    printing::Printer p;
    p.name = "Office";
    return std::vector<printing::Printer>{p};
  }
  printing::PrintResult<std::string> submit_job(const printing::PrintRequest&) override { return std::string("1"); }
  printing::PrintResult<printing::JobState> query_job_state(std::string_view, std::string_view) override {
    return printing::JobState(printing::JobState::Completed{});
  }
  printing::PrintResult<util::Unit> cancel_job(std::string_view, std::string_view) override { return util::Unit{}; }
  printing::PrintResult<util::Unit> resume_paused_printers() override { return util::Unit{}; }
};

// args: where (0 = /dev/shm, 1 = /var/tmp), finished entries already in the journal
void BM_OneJob(benchmark::State& state) {
  ScratchDir dir(folder_of(static_cast<int>(state.range(0))));
  const auto finished = finished_journal_of(static_cast<size_t>(state.range(1)), dir.path / "journal-bench.json");
  fs::create_directories(dir.path / "spool");
  util::VirtualRuntime rt;
  auto service = std::make_shared<InstantService>();
  auto [tx, rx] = util::make_watch(engine::EngineStatus{});
  auto e = std::make_shared<engine::Engine>(engine::EngineParts{
      dir.path / "spool", api::DeviceInfo{}, engine::EngineConfig{}, service, std::make_shared<InstantSpooler>(),
      std::move(tx), engine::Journal{dir.path / "journal-bench.json", finished.entries()}, rt.clock(),
      std::make_shared<util::BlockingPool>(2)});
  api::ClaimedJob job;
  job.id = "3f2c9a1e-0000-4c1d-9a7e-5b2f0c8d1e7a";
  job.claim_token = "ct";
  job.printer_system_name = "Office";
  job.copies = 1;
  job.download_url = "https://files.example/doc";
  job.file_size = service->document.size();
  {
    // The digest check is part of the cost: give the job its document's digest.
    std::ofstream(dir.path / "doc.pdf", std::ios::binary) << service->document;
    job.file_sha256 = engine::hex_lower(api::summarize_file(dir.path / "doc.pdf")->sha256);
  }
  for (auto _ : state) {
    rt.run(engine::run_job_task(e, job));
    state.PauseTiming();
    (void)rt.run(e->journal().remove(job.id));  // the next round starts as a new job
    (void)e->signals().claim_notify.try_take_permit();
    state.ResumeTiming();
  }
  state.SetLabel(folder_of(static_cast<int>(state.range(0))));
}
// The journal writes run on the blocking pool's threads: CPU time is the whole process's.
BENCHMARK(BM_OneJob)
    ->ArgsProduct({{0, 1}, {0}})
    ->ArgsProduct({{0}, {10, 50, 100, 1000}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
