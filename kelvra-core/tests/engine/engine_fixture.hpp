#pragma once
// A test engine with every dependency faked or in virtual time: the fake agent API, the fake
// print backend, a journal file and a temporary print folder in a fresh folder, a small
// blocking pool, and the status channel's receiving end.
//
//   EngineFixture f;  auto& e = f.make_engine();  f.start();   // Engine::run in the runtime
//   f.send(EngineCommand::Stop{});  f.run_until_stopped();  f.result
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "fake_agent_api.hpp"
#include "fake_print_backend.hpp"
#include "temp_dir.hpp"
#include "kelvra/core/util/async/channel.hpp"
#include "virtual_runtime.hpp"

namespace kelvra_core::engine::testing {

using namespace std::chrono_literals;

// A job as the service hands it out, aimed at the printer "Office".
inline api::ClaimedJob make_job(const std::string& id) {
  api::ClaimedJob job;
  job.id = id;
  job.claim_token = "tok-" + id;
  job.status = "transferring";
  job.printer_system_name = "Office";
  job.copies = 1;
  job.page_count = 1;
  job.download_url = "https://files.test/" + id;
  return job;
}

inline api::InflightJob inflight(const std::string& id, const std::string& status,
                                 std::optional<std::string> token = std::string("tok"), bool cancel = false) {
  if (token && *token == "tok") token = "tok-" + id;
  return api::InflightJob{id, status, token, std::nullopt, cancel};
}

struct EngineFixture {
  // Declared first: destroyed last (see VirtualRuntime).
  util::VirtualRuntime rt;
  kelvra_test::TempDir dir;
  std::shared_ptr<FakeAgentApi> api = std::make_shared<FakeAgentApi>(rt.clock());
  std::shared_ptr<FakePrintBackend> backend = std::make_shared<FakePrintBackend>();
  std::shared_ptr<util::BlockingPool> pool = std::make_shared<util::BlockingPool>(2);
  std::shared_ptr<SpoolerEvents> spooler_events;  // none: the watches poll alone
  std::shared_ptr<SharedPrinterListing> printer_listing;  // none: the engine lists on its own
  std::optional<util::WatchReceiver<EngineStatus>> status_rx;
  std::shared_ptr<Engine> engine;
  util::Sender<EngineCommand> commands;

  bool stopped = false;
  bool result = false;
  util::Clock::time_point started_at{};

  EngineFixture();
  // An engine left running is stopped, so no coroutine outlives the fixture.
  ~EngineFixture();

  std::filesystem::path temp_dir() const { return dir.path() / "spool"; }
  std::filesystem::path journal_file() const { return dir.path() / "journal-test.json"; }

  Engine& make_engine(EngineConfig config = {}, std::vector<Entry> entries = {});
  // Starts Engine::run with a fresh command channel; runs until it waits.
  void start();
  void send(EngineCommand command);
  bool run_until_stopped(util::Clock::duration max = 1h);

  EngineStatus status() const { return engine->board().status(); }

  // Seconds since start() at which each call of `op` began.
  std::vector<long> call_times(const std::string& op) const;
  std::optional<Entry> entry(const std::string& id);
  bool is_active(const std::string& id) { return engine->board().is_running(id); }
  bool is_cancel_requested(const std::string& id) { return engine->board().is_cancel_requested(id); }
};

inline Entry journal_entry(const std::string& id, Phase phase, nlohmann::json detail = nlohmann::json::object(),
                           std::string printer = "Office") {
  return Entry{id, "tok-" + id, std::move(printer), std::move(phase), unix_now(), std::move(detail)};
}

}  // namespace kelvra_core::engine::testing
