/*
 * Builds an Engine from the fixture's fakes and drives Engine::run on the virtual runtime.
 * make_engine must come before start, which opens the command channel and spawns a coroutine that
 * records the run's return value and sets stopped. send and run_until_stopped poll the runtime so
 * each command takes effect before the test checks anything.
 */
#include "engine_fixture.hpp"

namespace kelvra_core::engine::testing {

namespace {

boost::asio::awaitable<void> run_engine(std::shared_ptr<Engine> engine, util::Receiver<EngineCommand> rx,
                                        EngineFixture* self) {
  const bool revoked = co_await Engine::run(std::move(engine), std::move(rx));
  // result holds whatever Engine::run returned; the revocation test expects true here.
  self->result = revoked;
  self->stopped = true;
}

}  // namespace

EngineFixture::EngineFixture() { backend->set_printers({make_printer("Office")}); }

EngineFixture::~EngineFixture() {
  backend->release_listings();  // a held listing would keep the pool from ending
  // Stop is sent only while the channel accepts it; a run that has already ended refuses the send,
  // so there is nothing to wait for.
  if (engine && commands.try_send(EngineCommand::Stop{}) == util::TrySendResult::Ok) {
    rt.run_until([this] { return stopped; }, 1h);
  }
  // Lets job tasks end (a test leaves none that would run forever).
  if (engine) {
    // Job tasks can outlive the loop, so this waits until none is running.
    rt.run_until([this] { return engine->board().running_count() == 0; }, 2h);
  }
}

Engine& EngineFixture::make_engine(EngineConfig config, std::vector<Entry> entries) {
  std::filesystem::create_directories(temp_dir());
  std::map<std::string, Entry> by_id;
  // A duplicate job_id keeps the last entry.
  for (auto& e : entries) by_id[e.job_id] = e;
  Journal journal{journal_file(), std::move(by_id)};
  auto [tx, rx] = util::make_watch(EngineStatus{});
  status_rx.emplace(std::move(rx));
  api::DeviceInfo device{"linux", "host", "Linux 6", "0.2.3", "install-1", "Host"};
  engine = std::make_shared<Engine>(EngineParts{temp_dir(), device, config, api, backend, std::move(tx),
                                                std::move(journal), rt.clock(), pool, spooler_events,
                                                printer_listing});
  return *engine;
}

void EngineFixture::start() {
  auto [tx, rx] = util::make_channel<EngineCommand>(kCommandChannelCapacity);
  commands = std::move(tx);
  // call_times measures from this moment.
  started_at = rt.clock()->now();
  rt.spawn(run_engine(engine, std::move(rx), this));
  // Runs the start-up reconciliation until the loop first waits.
  rt.poll();
}

void EngineFixture::send(EngineCommand command) {
  ASSERT_EQ(commands.try_send(std::move(command)), util::TrySendResult::Ok);
  rt.poll();
}

bool EngineFixture::run_until_stopped(util::Clock::duration max) {
  return rt.run_until([this] { return stopped; }, max);
}

std::vector<long> EngineFixture::call_times(const std::string& op) const {
  std::vector<long> out;
  for (const auto& c : api->calls(op)) {
    // Whole seconds, truncated: a call at 15.9 s after start counts as 15.
    out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(c.at - started_at).count()));
  }
  return out;
}

std::optional<Entry> EngineFixture::entry(const std::string& id) {
  auto held = engine->journal().try_hold();  // the test's thread: nothing else runs now
  EXPECT_TRUE(held.owns());
  auto it = held.journal().entries().find(id);
  if (it == held.journal().entries().end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvra_core::engine::testing
