// Accounts side by side on the virtual runtime: their engines, the window state they change,
// revocation, unpair, pairing again, power events, refresh and quit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent_fixture.hpp"
#include "kelvra/agent/state/engine_commands.hpp"
#include "kelvra/agent/state/account_removal.hpp"
#include "kelvra/agent/state/update_offer.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "kelvra/core/util/write_atomic.hpp"
#include "log_capture.hpp"

namespace kelvra_agent::state::testing {
namespace {

using namespace std::chrono_literals;
using Power = engine::PowerEvent;

// Returns the file's text, or the literal "<missing>" when util::read_file yields nothing, so an
// absent or unreadable file shows up as a plain mismatch in EXPECT_EQ instead of a dereference of
// an empty result.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

// Lists the computer_id of every record load_accounts reads from data_dir, in stored order;
// callers compare the order too, e.g. {"old", "new"} after a pairing appends its record behind an
// existing one.
std::vector<std::string> stored_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  for (const auto& r : load_accounts(data_dir)) ids.push_back(r.computer_id);
  return ids;
}

// Builds a pairing answer whose name is "PC " plus the id ("a" gives "PC a") and whose realtime
// settings are fixed; the e-mail defaults to none so a later pairing can show that an already
// known e-mail is kept.
api::PairingResult pairing(std::string id, std::string token, std::optional<std::string> email = std::nullopt) {
  return api::PairingResult{id, "PC " + id, token, api::RealtimeConfig{"wss://paired", "k", "t"}, std::move(email)};
}

// Two stored accounts started together: each its own engine, folder and realtime channel.
TEST(AgentAccounts, StoredAccountsRunSideBySide) {
  AgentFixture f;
  // accounts.json gets both records with empty tokens; the tokens live only in pending_accounts,
  // which start_agent_tasks turns into running engines.
  ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", ""), registration("b", "")}));
  f.shared->pending_accounts = {registration("a", "tok-a"), registration("b", "tok-b")};
  // Only "tok-b" gets its own session answer; "a" gets the fixture's default one, whose name the
  // checks below expect to be "Desk".
  f.sessions["tok-b"] = [] { return api::ApiResult<api::SessionInfo>(session_info("Laptop", "b@example.com")); };

  // Accounts that are only pending have no entry in the view yet, so the agent is not paired
  // before the tasks start.
  EXPECT_FALSE(is_paired(*f.shared));
  start_agent_tasks(f.shared, f.app);
  // 61 s of virtual time is enough for each engine to send at least one heartbeat, which the loop
  // below requires.
  f.rt.run_for(61s);

  EXPECT_TRUE(is_paired(*f.shared));
  // Generations follow the pending order and start at 1: "a" gets 1, "b" gets 2.
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"b", 2}}));
  for (const char* token : {"tok-a", "tok-b"}) {
    auto services = f.services_of(token);
    ASSERT_EQ(services.size(), 1u) << token;
    EXPECT_GE(services[0]->api->count("heartbeat"), 1u) << token;
  }
  // The session's names and e-mails reach the window state and accounts.json.
  auto stored = load_accounts(f.data_dir());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].computer_name, "Desk");
  EXPECT_EQ(stored[1].computer_name, "Laptop");
  EXPECT_EQ(stored[1].account_email, "b@example.com");
  EXPECT_NE(f.app->last_state().find(R"("computer_id":"b","computer_name":"Laptop","email":"b@example.com")"),
            std::string::npos);
  // The session's realtime settings are used (not stored).
  ASSERT_EQ(f.realtime_configs.size(), 2u);
  EXPECT_EQ(f.realtime_configs[0].url, "wss://realtime.example");
  EXPECT_EQ(stored[0].realtime.url, "wss://stored");
  // Each account's temporary print folder is private.
  for (const char* id : {"a", "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / "spool" / id).c_str(), &st), 0) << id;
    // Only the permission bits are compared; 0700 leaves the folder readable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << id;
  }
}

TEST(AgentAccounts, TemporaryFolderIsTightenedWhenItExists) {
  AgentFixture f;
  // The folder already exists with 0755, so creating it is not enough; starting the account must
  // also change the mode of an existing folder.
  std::filesystem::create_directories(f.dir / "spool" / "a");
  ::chmod((f.dir / "spool" / "a").c_str(), 0755);
  add_account(f.shared, f.app, registration("a", "tok-a"));
  f.rt.run_for(1s);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "spool" / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentAccounts, StatusChangesReachTheWindowAndTheRealtimeEventsTheEngine) {
  AgentFixture f;
  add_account(f.shared, f.app, registration("a", "tok-a"));
  f.rt.run_for(1s);
  // Each started engine has one realtime sender; sending Connected through it stands in for the
  // realtime channel joining.
  ASSERT_EQ(f.realtime_senders.size(), 1u);
  ASSERT_EQ(f.realtime_senders[0].try_send(realtime::RealtimeEvent::Connected{}), util::TrySendResult::Ok);
  // A second run lets the event travel through the forwarder into the engine and the engine's
  // status back into the view.
  f.rt.run_for(1s);
  {
    std::lock_guard lock(f.shared->view_mutex);
    EXPECT_TRUE(f.shared->view.accounts.at(0).engine_status.connected);
  }
  // The match needs "connected":true right after the language field in the published state, so the
  // order of fields in that JSON matters here.
  EXPECT_NE(f.app->last_state().find(R"("lang":")" + ui_language() + R"(","connected":true)"), std::string::npos);
}

TEST(AgentAccounts, PairingAgainReplacesTheEntryInPlaceAndStopsTheOldRun) {
  AgentFixture f;
  // The channel stands for an earlier run of "a"; the test keeps its receiver to see what the
  // pairing sends to that run.
  auto [old_tx, old_rx] = util::make_channel<engine::EngineCommand>(engine::kCommandChannelCapacity);
  {
    std::lock_guard lock(f.shared->view_mutex);
    // next_generation is 1, so the counter is advanced before use: "b" is given 2 and the new "a"
    // is given 3.
    f.shared->view.accounts.push_back(AccountEntry{"a", "PC a", {}, "tok-old", "a@example.com", {}, {}, old_tx, 1});
    f.shared->view.next_generation = 1;
  }
  add_account(f.shared, f.app, registration("b", "tok-b"));
  add_account(f.shared, f.app, registration("a", "tok-new"));
  // "a" keeps its first place in the list with generation 3, so a second pairing of a computer
  // replaces its entry where it is instead of appending it.
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 3}, {"b", 2}}));
  auto command = old_rx.try_recv();
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->is<engine::EngineCommand::Stop>());
}

// When the old run's channel is full, its Stop waits for room instead of being dropped.
TEST(AgentAccounts, StopToAFullChannelIsSentOnceThereIsRoom) {
  AgentFixture f;
  auto [old_tx, old_rx] = util::make_channel<engine::EngineCommand>(engine::kCommandChannelCapacity);
  // Filling the channel to capacity makes any immediate send of Stop fail, so the pairing must
  // wait for room.
  for (std::size_t i = 0; i < engine::kCommandChannelCapacity; ++i) {
    ASSERT_EQ(old_tx.try_send(engine::EngineCommand::RefreshPrinters{}), util::TrySendResult::Ok);
  }
  {
    std::lock_guard lock(f.shared->view_mutex);
    f.shared->view.accounts.push_back(AccountEntry{"a", "PC a", {}, "tok-old", std::nullopt, {}, {}, old_tx, 1});
    f.shared->view.next_generation = 1;
  }
  // Drops the test's own sender, leaving the entry's copy as the only one.
  old_tx = {};
  add_account(f.shared, f.app, registration("a", "tok-new"));
  f.rt.run_for(1s);
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}}));
  std::size_t refreshes = 0;
  bool stopped = false;
  // Each receive frees one slot, and the 1 ms run lets the waiting Stop take it; the loop ends
  // only once the channel is empty, after the Stop has come through.
  while (auto c = old_rx.try_recv()) {
    f.rt.run_for(1ms);
    if (c->is<engine::EngineCommand::RefreshPrinters>()) ++refreshes;
    if (c->is<engine::EngineCommand::Stop>()) stopped = true;
  }
  // All refreshes sent before the Stop are still there: waiting for room did not push any out.
  EXPECT_EQ(refreshes, engine::kCommandChannelCapacity);
  EXPECT_TRUE(stopped);
}

// The new run waits for the old one to let its engine go (they share journal and folder), and
// the old run's late session answer changes nothing of the new entry.
TEST(AgentAccounts, RunsOfOneComputerNeverOverlap) {
  AgentFixture f;
  // The first run's session answer takes 30 s, so that run is still busy when the second pairing
  // of "a" arrives.
  f.session_delays["tok-1"] = 30s;
  f.sessions["tok-1"] = [] { return api::ApiResult<api::SessionInfo>(session_info("Old name")); };
  f.sessions["tok-2"] = [] { return api::ApiResult<api::SessionInfo>(session_info("New name")); };
  ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", "")}));
  add_account(f.shared, f.app, registration("a", "tok-1"));
  f.rt.run_for(1s);
  add_account(f.shared, f.app, registration("a", "tok-2"));
  // 120 s covers the 30 s delay and at least one heartbeat of the second run.
  f.rt.run_for(120s);

  auto first = f.services_of("tok-1").at(0)->api;
  auto second = f.services_of("tok-2").at(0)->api;
  ASSERT_FALSE(first->calls().empty());
  ASSERT_FALSE(second->calls().empty());
  // The second run's first call comes no earlier than the first run's last call, so the two runs
  // of "a" never talk to the service at the same time.
  EXPECT_GE(second->calls().front().at, first->calls().back().at);
  EXPECT_GE(second->count("heartbeat"), 1u);
  {
    std::lock_guard lock(f.shared->view_mutex);
    // "Old name" arrives after "New name" is in place, yet neither the view nor accounts.json
    // takes it.
    EXPECT_EQ(f.shared->view.accounts.at(0).computer_name, "New name");
  }
  EXPECT_EQ(load_accounts(f.data_dir()).at(0).computer_name, "New name");
}

// A run that ends at once (revoked at start) still holds its gate until the run before it
// is gone: the run after it must not load the shared journal while the first still runs.
TEST(AgentAccounts, ARunRevokedAtStartKeepsTheNextWaiting) {
  AgentFixture f;
  f.session_delays["tok-1"] = 30s;
  // The middle run is revoked as soon as it asks for its session, so it ends while the first run
  // is still waiting 30 s.
  f.sessions["tok-2"] = [] { return api::ApiResult<api::SessionInfo>(util::Err(api::ApiError(api::ApiError::Revoked{}))); };
  add_account(f.shared, f.app, registration("a", "tok-1"));
  f.rt.run_for(1s);
  add_account(f.shared, f.app, registration("a", "tok-2"));
  // The third pairing queues behind the revoked second one, which must keep it waiting until the
  // first run is gone.
  add_account(f.shared, f.app, registration("a", "tok-3"));
  f.rt.run_for(120s);

  auto first = f.services_of("tok-1").at(0)->api;
  auto third = f.services_of("tok-3").at(0)->api;
  ASSERT_FALSE(first->calls().empty());
  ASSERT_FALSE(third->calls().empty());
  EXPECT_GE(third->calls().front().at, first->calls().back().at);
  // Generation 3 is the third pairing's entry; the first run had 1 and the revoked one 2.
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 3}}));
}

TEST(AgentAccounts, HeartbeatIntervalFollowsTheSessionWithinLimits) {
  struct Case {
    std::optional<std::uint64_t> seconds;  // none: the session fails
    std::uint64_t expected;
  } cases[] = {{5, 20}, {20, 20}, {45, 45}, {900, 600}, {std::nullopt, 60}};
  for (const Case& c : cases) {
    AgentFixture f;
    f.sessions["tok"] = [&c] {
      if (!c.seconds) return api::ApiResult<api::SessionInfo>(util::Err(api::ApiError(api::ApiError::Network{"x"})));
      auto s = session_info();
      s.heartbeat_seconds = *c.seconds;
      return api::ApiResult<api::SessionInfo>(s);
    };
    add_account(f.shared, f.app, registration("a", "tok"));
    f.rt.run_for(1ms);
    // Joined to the realtime channel, so that only the heartbeat timer sends heartbeats.
    ASSERT_EQ(f.realtime_senders.at(0).try_send(realtime::RealtimeEvent::Connected{}), util::TrySendResult::Ok);
    // Three periods plus a second give at least three beats, so the last two are both heartbeats
    // spaced by the timer.
    f.rt.run_for(std::chrono::seconds(3 * c.expected) + 1s);
    auto beats = f.services_of("tok").at(0)->api->calls("heartbeat");
    ASSERT_GE(beats.size(), 3u) << c.expected;
    // Only the gap between the last two beats is checked; the first beat may come at another
    // moment than the timer's period.
    const auto gap = beats[beats.size() - 1].at - beats[beats.size() - 2].at;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(gap).count(), static_cast<long>(c.expected));
    if (!c.seconds) {
      // Without a session the engine falls back to the realtime settings stored in the record.
      EXPECT_EQ(f.realtime_configs.at(0).url, "wss://stored");
    }
  }
}

TEST(AgentAccounts, RevokedAtStartRemovesTheAccountAndTellsTheUser) {
  AgentFixture f;
  ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", ""), registration("b", "")}));
  // A token file for "a" is written so that the removal can be seen deleting it.
  write_file(device_token_path(f.data_dir(), "a"), "tok-a");
  f.sessions["tok-a"] = [] { return api::ApiResult<api::SessionInfo>(util::Err(api::ApiError(api::ApiError::Revoked{}))); };
  // "b" is added first and takes generation 1; "a" takes 2 and is then removed.
  add_account(f.shared, f.app, registration("b", "tok-b", "b@example.com"));
  add_account(f.shared, f.app, registration("a", "tok-a", "a@example.com"));
  f.rt.run_for(2s);

  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 1}}));
  EXPECT_EQ(stored_ids(f.data_dir()), std::vector<std::string>{"b"});
  EXPECT_FALSE(std::filesystem::exists(device_token_path(f.data_dir(), "a")));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "spool" / "a"));  // the engine never started
  // The window's notice uses the longer text and the notification the shorter one; both carry the
  // account's e-mail passed through isolated.
  const std::string long_text = tr_args(
      "{account} hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.", {{"account", isolated("a@example.com")}});
  {
    std::lock_guard lock(f.shared->view_mutex);
    EXPECT_EQ(f.shared->view.notice, long_text);
  }
  ASSERT_EQ(f.app->notifications.shown().size(), 1u);
  EXPECT_EQ(f.app->notifications.shown()[0],
            (kelvra_test::Notification{"Kelvra", tr_args("{account} hesabı bu bilgisayardan kaldırıldı.",
                                                         {{"account", isolated("a@example.com")}})}));
  // The window is shown exactly once, so the user sees the notice.
  EXPECT_EQ(f.app->window_calls(), std::vector<std::string>{"show"});
}

TEST(AgentAccounts, RevokingTheLastAccountUsesTheGeneralTexts) {
  AgentFixture f;
  f.sessions["tok-a"] = [] { return api::ApiResult<api::SessionInfo>(util::Err(api::ApiError(api::ApiError::Revoked{}))); };
  // With an empty e-mail and no other account left, the notification uses the general text without
  // an account name and the state reports "paired":false.
  add_account(f.shared, f.app, registration("a", "tok-a", ""));
  f.rt.run_for(2s);
  EXPECT_TRUE(f.entries().empty());
  ASSERT_EQ(f.app->notifications.shown().size(), 1u);
  EXPECT_EQ(f.app->notifications.shown()[0].body, tr("Bu bilgisayar Kelvra hesabından kaldırıldı."));
  EXPECT_NE(f.app->last_state().find(R"("paired":false)"), std::string::npos);
}

// A revocation found while running comes from the engine; the name stands in for an empty e-mail.
TEST(AgentAccounts, RevocationWhileRunningRemovesOnlyThatRun) {
  AgentFixture f;
  add_account(f.shared, f.app, registration("a", "tok-a", ""));
  add_account(f.shared, f.app, registration("b", "tok-b"));
  // The session answer is set after add_account but before the runtime runs, so both runs of "a"
  // get it at their start.
  f.sessions["tok-a"] = [] {
    auto s = session_info();
    s.account = nlohmann::json::object();  // no e-mail: the stored one (empty) stays
    s.computer = {{"name", 5}};            // not a string: the name stays
    return api::ApiResult<api::SessionInfo>(s);
  };
  f.rt.run_for(1s);
  auto api = f.services_of("tok-a").at(0)->api;
  // The heartbeat handler is swapped only after startup, so the revocation comes from the running
  // engine rather than from its start.
  api->on_heartbeat = [](const nlohmann::json&) {
    return api::ApiResult<api::HeartbeatReply>(util::Err(api::ApiError(api::ApiError::Revoked{})));
  };
  // 70 s lets at least one heartbeat reach the revoking handler.
  f.rt.run_for(70s);
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}}));
  ASSERT_EQ(f.app->notifications.shown().size(), 1u);
  EXPECT_EQ(f.app->notifications.shown()[0].body,
            tr_args("{account} hesabı bu bilgisayardan kaldırıldı.", {{"account", isolated("PC a")}}));
}

TEST(AgentAccounts, StaleRevocationAndStatusChangeNothing) {
  AgentFixture f;
  add_account(f.shared, f.app, registration("a", "tok-1"));
  // The second pairing replaces the first in place, so "a" now runs with generation 2 and
  // generation 1 is stale.
  add_account(f.shared, f.app, registration("a", "tok-2"));
  f.rt.run_for(1s);
  ASSERT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}}));
  const auto states = f.app->state_count();

  auto [status_tx, status_rx] = util::make_watch(engine::EngineStatus{});
  // A status follower for generation 1 is started by hand, as the replaced run would have.
  f.rt.spawn(follow_engine_status(f.app, f.shared, "a", 1, std::move(status_rx)));
  engine::EngineStatus stale;
  stale.last_error = "from the old run";
  status_tx.send(stale);
  f.rt.run_for(1s);
  // A revocation for generation 1 must leave the generation 2 entry, its status and the notice
  // untouched.
  handle_account_revoked(f.shared, *f.app, "a", 1);

  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}}));
  {
    std::lock_guard lock(f.shared->view_mutex);
    EXPECT_FALSE(f.shared->view.accounts.at(0).engine_status.last_error);
    EXPECT_FALSE(f.shared->view.notice);
  }
  // The stale status is not applied to the entry, yet a state is still published.
  EXPECT_GT(f.app->state_count(), states);  // the stale status still publishes
  EXPECT_TRUE(f.app->notifications.shown().empty());
}

// A revocation that has taken its run out of the list while a new pairing of the same computer
// is being stored (the pairing holds the store lock) leaves the new record and token alone.
TEST(AgentAccounts, RevocationRacingANewPairingKeepsTheNewPairing) {
  AgentFixture f;
  ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", "")}));
  write_file(device_token_path(f.data_dir(), "a"), "tok-1");
  auto [old_tx, old_rx] = util::make_channel<engine::EngineCommand>(engine::kCommandChannelCapacity);
  {
    std::lock_guard lock(f.shared->view_mutex);
    // The view holds generation 1 and next_generation is 1, so the pairing below gets generation
    // 2.
    f.shared->view.accounts.push_back(AccountEntry{"a", "PC a", {}, "tok-1", std::nullopt, {}, {}, old_tx, 1});
    f.shared->view.next_generation = 1;
  }
  std::thread revocation;
  {
    // Taking the store lock here plays a pairing that is busy storing; the revocation thread can
    // drop the entry from the list but must then wait for this lock.
    std::unique_lock pairing(f.shared->account_store.lock);
    revocation = std::thread([&f] { handle_account_revoked(f.shared, *f.app, "a", 1); });
    while (!f.entries().empty()) std::this_thread::yield();
    // What a pairing does while it holds the store lock: token, record, entry.
    write_file(device_token_path(f.data_dir(), "a"), "tok-2");
    ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", "")}));
    add_account(f.shared, f.app, registration("a", "tok-2"));
  }
  // Once the lock is released the revocation goes on, and it must find that the record and token
  // now belong to the generation 2 pairing and leave them.
  revocation.join();

  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}}));
  EXPECT_EQ(stored_ids(f.data_dir()), std::vector<std::string>{"a"});
  EXPECT_EQ(read_text(device_token_path(f.data_dir(), "a")), "tok-2");
}

// unpair removes only the run it started with: a pairing made meanwhile keeps its entry,
// its stored record and its token.
TEST(AgentAccounts, UnpairRacingANewPairingKeepsTheNewPairing) {
  AgentFixture f;
  // The first pairing stores token, record and entry and starts its engine with generation 1.
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-1")).ok());
  // The service's unpair call for "tok-1" takes 10 s, so the second pairing lands while that call
  // is still open.
  f.unpair_delays["tok-1"] = 10s;
  f.rt.run_for(1s);
  f.rt.spawn(unpair(f.shared, f.app, "a"));
  f.rt.run_for(1s);
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-2")).ok());
  f.rt.run_for(20s);

  // The old token's service got exactly one unpair call; the new pairing's entry, record and token
  // survive.
  EXPECT_EQ(f.services_of("tok-1").back()->unpairs.load(), 1);
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}}));
  EXPECT_EQ(stored_ids(f.data_dir()), std::vector<std::string>{"a"});
  EXPECT_EQ(read_text(device_token_path(f.data_dir(), "a")), "tok-2");
}

TEST(AgentAccounts, UnpairWhileOfflineRemovesTheAccountLocally) {
  AgentFixture f;
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-a")).ok());
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("b", "tok-b")).ok());
  f.rt.run_for(1s);
  f.rt.spawn(unpair(f.shared, f.app, "a"));
  f.rt.run_for(5s);
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}}));
  EXPECT_EQ(stored_ids(f.data_dir()), std::vector<std::string>{"b"});
  EXPECT_FALSE(std::filesystem::exists(device_token_path(f.data_dir(), "a")));
  EXPECT_NE(f.app->last_state().find(R"("accounts":[{"computer_id":"b")"), std::string::npos);

  const auto states = f.app->state_count();
  // Unpairing an id that is not listed changes nothing but still publishes the state once.
  f.rt.spawn(unpair(f.shared, f.app, "nobody"));
  f.rt.run_for(1s);
  EXPECT_EQ(f.app->state_count(), states + 1);
}

// The runtime thread carries every engine: revocation and unpair leave the keyring (which may
// not answer for a long time) to the blocking pool.
TEST(AgentAccounts, RevocationAndUnpairCallTheKeyringOffTheRuntimeThread) {
  // The fixture's secret store records the thread of each caller and counts removals.
  AgentFixture f(/*with_secrets=*/true);
  f.sessions["tok-r"] = [] { return api::ApiResult<api::SessionInfo>(util::Err(api::ApiError(api::ApiError::Revoked{}))); };
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-a")).ok());
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("b", "tok-b")).ok());
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("r", "tok-r")).ok());
  {
    // The three pairings' own keyring calls are forgotten, so only the calls made by the
    // revocation and the unpair are checked.
    std::lock_guard lock(f.secrets->mutex);
    f.secrets->callers.clear();
    f.secrets->removals = 0;
  }
  // "r" is revoked at its start; the other two run on.
  f.rt.run_for(2s);  // "r" is revoked at its start
  f.rt.spawn(unpair(f.shared, f.app, "a"));
  f.rt.run_for(5s);

  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}}));
  std::lock_guard lock(f.secrets->mutex);
  // Two removals: "r" by the revocation, "a" by the unpair.
  EXPECT_EQ(f.secrets->removals, 2);
  EXPECT_EQ(f.secrets->items.count("a") + f.secrets->items.count("r"), 0u);
  // The test thread drives the virtual runtime, so no keyring call may have come from it.
  for (std::thread::id caller : f.secrets->callers) EXPECT_NE(caller, std::this_thread::get_id());
}

// A device token or anon key that cannot go in a request header, or a token that is blank,
// unreadable, not UTF-8 or missing: no service is reached, one error names the account and where
// the value came from (never the value), and the window keeps the account listed with the
// sentence that says what to do, marked as needing action; the tray shows the alert picture.
TEST(AgentAccounts, UnusableTokenOrKeyShowsTheAccountWithItsError) {
  struct Case {
    std::string anon_key;
    std::optional<std::string> token;  // the token file's text; none: no file
    std::string origin;                // expected in the log line
    std::string shown;
    bool token_is_a_folder = false;    // the token file cannot be read
  };
  const std::string damaged = tr("Bu hesabın kayıtlı anahtarı bozuk. Hesabı kaldırıp yeniden eşleştirin.");
  // A missing file, bytes that are not UTF-8 and a folder in place of the file all give this one
  // origin text.
  const std::string not_found = ".device_token-a is missing, unreadable or not UTF-8 text";
  // The 64 MiB token is far beyond the 8192-byte limit; the control character sits in the anon
  // key, so its origin is config.json and its text differs from the token cases.
  const Case cases[] = {
      {"anon", "sec\nret", ".device_token-a holds a line break", damaged},
      {"anon", std::string(64 * 1024 * 1024, 's'), ".device_token-a holds more than 8192 bytes", damaged},
      {"an\x01on", "secret", "config.json holds a control character", tr("Kurulum eksik")},
      {"anon", " \n", ".device_token-a is empty", damaged},
      {"anon", "se\xff\xfe" "cret", not_found, damaged},
      {"anon", std::nullopt, not_found, damaged},
      {"anon", std::nullopt, not_found, damaged, /*token_is_a_folder=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    AgentFixture f(/*with_secrets=*/false, c.anon_key);
    // The tray is given the normal and the alert pictures so its recorded calls can name which one
    // was set.
    auto tray = std::make_shared<kelvra_test::RecordingTray>(tray_picture_normal(), tray_picture_alert());
    set_tray_handles(*f.shared, tray);
    ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", "")}));
    if (c.token) write_file(device_token_path(f.data_dir(), "a"), *c.token);
    if (c.token_is_a_folder) std::filesystem::create_directories(device_token_path(f.data_dir(), "a"));
    // Loads records and tokens the way a real start does, so reading the token is what fails.
    f.shared->pending_accounts = load_accounts_with_tokens(f.shared->account_store);
    ASSERT_EQ(f.shared->pending_accounts.size(), 1u);
    util::log::Capture log;
    start_agent_tasks(f.shared, f.app);
    f.rt.run_for(61s);

    // No service exists for the token text, nor for an empty token: nothing was sent with an
    // unusable value.
    EXPECT_TRUE(f.services_of(c.token.value_or("")).empty());  // nothing was sent with it
    EXPECT_TRUE(f.services_of("").empty());
    std::size_t errors = 0;
    for (const auto& e : log.events()) {
      if (e.level != util::log::Level::Error) continue;
      ++errors;
      EXPECT_NE(e.message.find("account a "), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(c.origin), std::string::npos) << e.message;
      // Several tokens start with "sec", so no error message may contain that text, showing the
      // value itself never reaches the log.
      EXPECT_EQ(e.message.find("sec"), std::string::npos) << e.message;
    }
    EXPECT_EQ(errors, 1u);
    {
      std::lock_guard lock(f.shared->view_mutex);
      ASSERT_EQ(f.shared->view.accounts.size(), 1u);
      EXPECT_EQ(f.shared->view.accounts[0].engine_status.last_error, c.shown);
      EXPECT_TRUE(f.shared->view.accounts[0].needs_action);
    }
    const std::string state = f.app->last_state();
    // The published state must have the error text directly followed by an empty members list and
    // "needs_action":true.
    EXPECT_NE(state.find(nlohmann::json(c.shown).dump() + R"(,"members":[],"needs_action":true})"), std::string::npos)
        << state;
    const std::vector<std::string> calls = tray->calls();
    ASSERT_GE(calls.size(), 3u);
    // The third call from the end sets the status text and the last one sets the alert icon.
    EXPECT_EQ(calls[calls.size() - 3], "text status " + tr("Bir hesapta sorun var"));
    EXPECT_EQ(calls.back(), "icon alert template");
  }
}

// The account without a usable token is removed like any other; the service, which its token
// cannot reach, is not called.
TEST(AgentAccounts, AnAccountThatCannotConnectIsRemovedLocally) {
  AgentFixture f;
  ASSERT_FALSE(save_accounts(f.data_dir(), {registration("a", ""), registration("b", "")}));
  // Only "b" has a token file; "a" stays listed with its error and no engine service.
  write_file(device_token_path(f.data_dir(), "b"), "tok-b");
  f.shared->pending_accounts = load_accounts_with_tokens(f.shared->account_store);
  start_agent_tasks(f.shared, f.app);
  f.rt.run_for(5s);
  ASSERT_EQ(f.entries().size(), 2u);

  // Unpair of "a" removes it from the list and from accounts.json, and no service is created for
  // an empty token.
  f.rt.spawn(unpair(f.shared, f.app, "a"));
  f.rt.run_for(5s);
  EXPECT_EQ(f.entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}}));
  EXPECT_TRUE(f.services_of("").empty());
  std::vector<std::string> stored;
  for (const auto& r : load_accounts(f.data_dir())) stored.push_back(r.computer_id);
  EXPECT_EQ(stored, std::vector<std::string>{"b"});
}

// A stored list that does not parse is kept aside at start, and the window says so; pairing then
// writes a new list without touching the kept one.
TEST(AgentAccounts, ADamagedListAtStartIsKeptAndTheWindowSaysSo) {
  AgentFixture f;
  // A UTF-8 byte order mark put before otherwise valid JSON makes the stored list fail to parse.
  const std::string damaged = "\xEF\xBB\xBF" + accounts_json_text({registration("a", ""), registration("b", "")});
  write_file(f.data_dir() / "accounts.json", damaged);
  // The damaged list reads as no accounts at all.
  EXPECT_TRUE(f.core->stored_accounts().empty());
  start_agent_tasks(f.shared, f.app);
  f.rt.run_for(1s);
  const std::string notice =
      tr("Kayıtlı hesaplar okunamadı. Bozuk liste veri klasöründe ayrı bir dosyada saklandı; hesaplarınızı yeniden "
         "eşleştirin.");
  EXPECT_NE(f.app->last_state().find(R"("paired":false)"), std::string::npos);
  EXPECT_NE(f.app->last_state().find(R"("notice":)" + nlohmann::json(notice).dump()), std::string::npos)
      << f.app->last_state();

  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("c", "tok-c")).ok());
  std::vector<std::string> kept;
  // Looks for the copies kept under names starting with "accounts.damaged-".
  for (const auto& entry : std::filesystem::directory_iterator(f.data_dir())) {
    if (entry.path().filename().string().starts_with("accounts.damaged-")) {
      auto bytes = util::read_file(entry.path());
      kept.push_back(bytes ? *bytes : std::string("<unreadable>"));
    }
  }
  // Exactly one copy is kept, byte for byte, and the later pairing did not touch it.
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
  std::vector<std::string> stored;
  for (const auto& r : load_accounts(f.data_dir())) stored.push_back(r.computer_id);
  // The new list holds only "c": "a" and "b" from the damaged one are not carried over.
  EXPECT_EQ(stored, std::vector<std::string>{"c"});
}

TEST(AgentAccounts, SavePairingKeepsTheKnownEmailAndClearsPairingLeftovers) {
  AgentFixture f;
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-1", "a@example.com")).ok());
  {
    std::lock_guard lock(f.shared->view_mutex);
    // A reverse pairing and a notice are left over from earlier; a successful pairing clears both.
    f.shared->view.reverse = ReversePairing{"123", "<svg/>", "soon", "secret"};
    f.shared->view.notice = "old notice";
  }
  // The second pairing has no e-mail, so the one already known for "a" is kept in the view and in
  // accounts.json.
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-2")).ok());
  {
    std::lock_guard lock(f.shared->view_mutex);
    EXPECT_FALSE(f.shared->view.reverse);
    EXPECT_FALSE(f.shared->view.notice);
    EXPECT_EQ(f.shared->view.accounts.at(0).account_email, "a@example.com");
    EXPECT_EQ(f.shared->view.accounts.at(0).generation, 2u);
  }
  EXPECT_EQ(load_accounts(f.data_dir()).at(0).account_email, "a@example.com");
}

TEST(AgentAccounts, SavePairingStoresTheTokenInTheSecretServiceAndDropsTheStaleFile) {
  AgentFixture f(/*with_secrets=*/true);
  // A token file from before must not outlive a pairing whose token went into the secret store.
  write_file(device_token_path(f.data_dir(), "a"), "stale");
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-a")).ok());
  EXPECT_EQ(f.secrets->items.at("a"), "tok-a");
  EXPECT_FALSE(std::filesystem::exists(device_token_path(f.data_dir(), "a")));
  // accounts.json never contains the token text.
  EXPECT_EQ(read_text(f.data_dir() / "accounts.json").find("tok-a"), std::string::npos);
}

TEST(AgentAccounts, SavePairingFallsBackToAPrivateTokenFile) {
  AgentFixture f(/*with_secrets=*/true);
  // The store holds an older item but refuses new ones, so the pairing writes the token to a file
  // instead.
  f.secrets->items["a"] = "stale";
  f.secrets->available = false;
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("a", "tok-a")).ok());
  EXPECT_EQ(read_text(device_token_path(f.data_dir(), "a")), "tok-a");
  struct stat st {};
  ASSERT_EQ(::stat(device_token_path(f.data_dir(), "a").c_str(), &st), 0);
  // The fallback token file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.secrets->removals, 1);  // the keychain item is dropped (best effort)
}

TEST(AgentAccounts, SavePairingMovesTheOldSingleTokenToItsAccount) {
  AgentFixture f;
  ASSERT_FALSE(save_accounts(f.data_dir(), {registration("old", "")}));
  // The old single token, with spaces and a line break around it, goes to the account already
  // stored.
  write_file(f.data_dir() / ".device_token", "  tok-old \n");
  ASSERT_TRUE(save_pairing(f.shared, f.app, pairing("new", "tok-new")).ok());
  // Moved tokens are trimmed: "  tok-old \n" becomes "tok-old".
  EXPECT_EQ(read_text(device_token_path(f.data_dir(), "old")), "tok-old");
  EXPECT_EQ(read_text(device_token_path(f.data_dir(), "new")), "tok-new");
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / ".device_token"));
  // The new record is appended after the existing one.
  EXPECT_EQ(stored_ids(f.data_dir()), (std::vector<std::string>{"old", "new"}));
}

// An accounts.json that exists but cannot be read is not an empty list: the pairing fails
// with the file's error, nothing is added and the file is not replaced. (A link to itself
// fails to read even for root, while writing the new list over it would succeed.)
TEST(AgentAccounts, SavePairingRefusesAnUnreadableStore) {
  AgentFixture f;
  const auto store = f.data_dir() / "accounts.json";
  // The link points to itself, so reading the store fails with too many link levels.
  std::filesystem::create_symlink("accounts.json", store);
  auto saved = save_pairing(f.shared, f.app, pairing("a", "tok-a"));
  ASSERT_FALSE(saved.ok());
  // The error text is the message of that system error.
  EXPECT_EQ(saved.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  EXPECT_TRUE(f.entries().empty());
  // The store is still the link: nothing was written over it, and no token file was made.
  EXPECT_TRUE(std::filesystem::is_symlink(store));
  EXPECT_FALSE(std::filesystem::exists(device_token_path(f.data_dir(), "a")));
}

// The files are in place once renamed: a folder that cannot be flushed afterwards does not
// turn a stored pairing into a failed one (the account would be stored, yet no engine run).
TEST(AgentAccounts, SavePairingSucceedsWhenOnlyTheFolderFlushFails) {
  AgentFixture f;
  // Static so the capture-less lambda below can count into it; it is reset because it outlives
  // each run.
  static int flushes = 0;
  flushes = 0;
  util::FolderFlush failing = [](const std::filesystem::path&) {
    ++flushes;
    return std::make_error_code(std::errc::io_error);
  };
  const util::FolderFlush previous = util::replace_folder_flush_for_tests(failing);
  auto saved = save_pairing(f.shared, f.app, pairing("a", "tok-a"));
  // The previous flush is put back before any assertion can end the test early.
  util::replace_folder_flush_for_tests(previous);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // One failed flush after renaming the token file and one after renaming accounts.json, and the
  // pairing still succeeds.
  EXPECT_EQ(flushes, 2);  // the token file and accounts.json
  EXPECT_EQ(stored_ids(f.data_dir()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(read_text(device_token_path(f.data_dir(), "a")), "tok-a");
  ASSERT_EQ(f.entries().size(), 1u);  // the account is entered and its engine started
  EXPECT_EQ(f.entries().front().first, "a");
}

// Pairings finishing at the same time on different threads each keep their record.
TEST(AgentAccounts, ConcurrentPairingsAllLand) {
  AgentFixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&f, i] {
      const std::string id = "c" + std::to_string(i);
      EXPECT_TRUE(save_pairing(f.shared, f.app, pairing(id, "tok-" + id)).ok());
      // Odd threads remove the record of the even id before them, which may run before or after
      // that id is saved, so only the odd ids are checked below.
      if (i % 2 == 1) remove_account(f.shared->account_store, "c" + std::to_string(i - 1));
    });
  }
  for (auto& t : threads) t.join();
  auto ids = stored_ids(f.data_dir());
  std::sort(ids.begin(), ids.end());
  // With the ids sorted, equal neighbours would mean a record stored twice.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // no record twice
  for (int i = 1; i < 8; i += 2) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), "c" + std::to_string(i))) << i;
  // remove_account touches only the store, so all eight pairings keep their entries and engines.
  EXPECT_EQ(f.entries().size(), 8u);
}

TEST(AgentAccounts, StartWithoutAccountsPublishesOnceAndChecksReleasesEverySixHours) {
  AgentFixture f;
  start_agent_tasks(f.shared, f.app);
  f.rt.run_for(1s);
  // With no accounts exactly one state is published at start.
  EXPECT_EQ(f.app->state_count(), 1u);
  f.rt.run_for(6h);
  // After six hours there is still no service: the release check needs an account to ask with.
  EXPECT_TRUE(f.services.empty());  // no account: no request

  f.sessions["tok-a"] = [] {
    auto s = session_info();
    s.latest_release = api::Release{"linux", "0.3.0", "https://example.com/agent", std::nullopt, false};
    return api::ApiResult<api::SessionInfo>(s);
  };
  {
    auto [tx, rx] = util::make_channel<engine::EngineCommand>(4);
    std::lock_guard lock(f.shared->view_mutex);
    // An entry is pushed directly, so the next six-hourly check has an account and its session
    // answer carries the release.
    f.shared->view.accounts.push_back(AccountEntry{"a", "PC a", {}, "tok-a", std::nullopt, {}, {}, tx, 1});
  }
  f.rt.run_for(6h);
  ASSERT_EQ(f.services_of("tok-a").size(), 1u);
  std::lock_guard lock(f.shared->view_mutex);
  ASSERT_TRUE(f.shared->view.update);
  EXPECT_EQ(f.shared->view.update->version, "0.3.0");
}

TEST(AgentAccounts, EachNewReleaseIsAnnouncedOnce) {
  AgentFixture f;
  auto tray = std::make_shared<kelvra_test::RecordingTray>();
  set_tray_handles(*f.shared, tray);
  const api::Release release{"linux", "0.3.0", "https://example.com", std::nullopt, false};
  // The same release is offered twice; only the first offer announces it and writes
  // notified_version.
  set_available_update(*f.shared, *f.app, release);
  set_available_update(*f.shared, *f.app, release);
  EXPECT_EQ(f.app->notifications.shown().size(), 1u);
  EXPECT_EQ(read_text(f.data_dir() / "notified_version"), "0.3.0");
  // The tray's update item is enabled first, then its text names the version.
  EXPECT_EQ(tray->calls().at(0), "enabled update 1");
  EXPECT_EQ(tray->calls().at(1), "text update " + tr_args("Yeni sürüm hazır ({version}) – İndir", {{"version", "0.3.0"}}));

  // With a trailing line break the file no longer equals "0.3.0", and the next offer of the same
  // release is announced again.
  write_file(f.data_dir() / "notified_version", "0.3.0\n");
  set_available_update(*f.shared, *f.app, release);
  EXPECT_EQ(f.app->notifications.shown().size(), 2u);

  tray->clear();
  // Clearing the offer disables the update item and puts back the text with the running version,
  // "0.2.3".
  set_available_update(*f.shared, *f.app, std::nullopt);
  EXPECT_EQ(tray->calls(), (std::vector<std::string>{"enabled update 0",
                                                     "text update " + tr_args("Sürüm {version}", {{"version", "0.2.3"}})}));
  std::lock_guard lock(f.shared->view_mutex);
  EXPECT_FALSE(f.shared->view.update);
}

// The announced version is replaced as a whole and its folder flushed, like every other state
// file: a power cut leaves the old version or the new one, never an empty or half file.
TEST(AgentAccounts, AnnouncedVersionIsWrittenAtomically) {
  AgentFixture f;
  static std::vector<std::filesystem::path> flushed;
  flushed.clear();
  util::FolderFlush recording = [](const std::filesystem::path& folder) {
    flushed.push_back(folder);
    return std::error_code();
  };
  // A previous announced version exists, so the write replaces an existing file.
  write_file(f.data_dir() / "notified_version", "0.2.9");
  const util::FolderFlush previous = util::replace_folder_flush_for_tests(recording);
  set_available_update(*f.shared, *f.app, api::Release{"linux", "0.3.0", "https://example.com", std::nullopt, false});
  util::replace_folder_flush_for_tests(previous);
  EXPECT_EQ(read_text(f.data_dir() / "notified_version"), "0.3.0");
  // Exactly one folder flush, of the data folder, follows the rename.
  EXPECT_EQ(flushed, (std::vector<std::filesystem::path>{f.data_dir()}));
  // The temporary file used for the replacement is gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(util::atomic_temp_path(f.data_dir() / "notified_version")));
}

// Two engines offering the same new release at the same moment announce it once.
TEST(AgentAccounts, ReleaseOfferedByTwoEnginesAtOnceIsAnnouncedOnce) {
  AgentFixture f;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // Each round offers a new version, so every round should announce exactly once.
    const api::Release release{"linux", "1.0." + std::to_string(round), "https://example.com", std::nullopt, false};
    std::atomic<int> ready{0};
    auto offer = [&] {
      ready.fetch_add(1);
      // Busy-waits until both threads are here, so both offer the release at almost the same
      // moment.
      while (ready.load() < 2) {
      }
      set_available_update(*f.shared, *f.app, release);
    };
    std::thread first(offer), second(offer);
    first.join();
    second.join();
  }
  // One notification per round: the two simultaneous offers never both announce.
  EXPECT_EQ(f.app->notifications.shown().size(), static_cast<std::size_t>(kRounds));
}

// ---- commands to every engine ----

struct CommandFixture : AgentFixture {
  // Two listed engines whose channels the test reads, and one whose engine is gone.
  CommandFixture() {
    // gone_rx is dropped when the constructor ends, so the "gone" entry's channel has no receiver
    // and sends to it fail.
    auto [gone_tx, gone_rx] = util::make_channel<engine::EngineCommand>(64);
    std::lock_guard lock(shared->view_mutex);
    // The entries are ordered a, gone, b with generations 1, 2, 3; commands reach them in that
    // order.
    shared->view.accounts.push_back(AccountEntry{"a", "", {}, "", {}, {}, {}, txa, 1});
    shared->view.accounts.push_back(AccountEntry{"gone", "", {}, "", {}, {}, {}, std::move(gone_tx), 2});
    shared->view.accounts.push_back(AccountEntry{"b", "", {}, "", {}, {}, {}, txb, 3});
  }
  // Takes every command that is waiting without blocking; returns an empty vector when none is.
  std::vector<engine::EngineCommand> drain(util::Receiver<engine::EngineCommand>& rx) {
    std::vector<engine::EngineCommand> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // a and b are declared before txa and txb, so the pairs exist when the senders are copied from
  // them, and all four before the constructor body uses txa and txb.
  std::pair<util::Sender<engine::EngineCommand>, util::Receiver<engine::EngineCommand>> a =
      util::make_channel<engine::EngineCommand>(64);
  std::pair<util::Sender<engine::EngineCommand>, util::Receiver<engine::EngineCommand>> b =
      util::make_channel<engine::EngineCommand>(64);
  util::Sender<engine::EngineCommand> txa = a.first;
  util::Sender<engine::EngineCommand> txb = b.first;
};

TEST(EngineCommands, PowerEventsReachEveryEngineInOrder) {
  CommandFixture f;
  auto [tx, rx] = util::make_unbounded_channel<Power>();
  // With no observer there is no sleep delay to hold; the events are only passed on.
  f.rt.spawn(fan_out_power_signals(std::move(rx), f.shared, nullptr));
  for (Power p : {Power::Sleep, Power::Wake, Power::PowerOff}) ASSERT_EQ(tx.try_send(p), util::TrySendResult::Ok);
  f.rt.run_for(1s);
  for (auto* rx_ : {&f.a.second, &f.b.second}) {
    std::vector<Power> seen;
    // Each command must be a Power command, and the events arrive in the order they were sent.
    for (const auto& c : f.drain(*rx_)) seen.push_back(c.get_if<engine::EngineCommand::Power>()->event);
    EXPECT_EQ(seen, (std::vector<Power>{Power::Sleep, Power::Wake, Power::PowerOff}));
  }
}

// The held sleep delay goes once every engine has acted on the event, or after 3 s.
TEST(EngineCommands, SleepDelayIsReleasedWhenEveryEngineHasActedOrAfterTheLimit) {
  CommandFixture f;
  auto observer = std::make_shared<FakePowerObserver>(f.rt.clock());
  auto [tx, rx] = util::make_unbounded_channel<Power>();
  f.rt.spawn(fan_out_power_signals(std::move(rx), f.shared, observer));
  const auto t0 = f.rt.clock()->now();
  // Sleep makes the fan-out hold the sleep delay until each engine has acted or the limit passes.
  ASSERT_EQ(tx.try_send(Power::Sleep), util::TrySendResult::Ok);
  f.rt.run_for(1s);
  // The commands taken from "a" are kept alive in from_a; only "b" still has its command in its
  // channel.
  auto from_a = f.drain(f.a.second);
  EXPECT_TRUE(observer->releases.empty());  // b still holds its command
  f.rt.run_for(500ms);
  auto from_b = f.drain(f.b.second);
  from_a.clear();
  // Destroying the received commands counts as acting on them, so the delay is released here, 1.5
  // s after the event.
  from_b.clear();  // both have acted
  ASSERT_EQ(observer->releases.size(), 1u);
  EXPECT_EQ(observer->releases[0] - t0, 1500ms);
  f.rt.run_for(5s);
  // The later limit timer must not release a second time.
  EXPECT_EQ(observer->releases.size(), 1u);  // the limit's timer finds it released

  // An engine that never acts: the limit.
  const auto t1 = f.rt.clock()->now();
  ASSERT_EQ(tx.try_send(Power::PowerOff), util::TrySendResult::Ok);
  // Nobody takes the PowerOff commands, so the delay is released only when kSleepDelayLimit
  // passes.
  f.rt.run_for(10s);
  ASSERT_EQ(observer->releases.size(), 2u);
  EXPECT_EQ(observer->releases[1] - t1, kSleepDelayLimit);

  // Wake holds no delay, so no release follows even after the commands are taken.
  ASSERT_EQ(tx.try_send(Power::Wake), util::TrySendResult::Ok);  // nothing held on wake
  f.rt.run_for(1s);
  f.drain(f.a.second);
  f.drain(f.b.second);
  f.rt.run_for(10s);
  EXPECT_EQ(observer->releases.size(), 2u);
}

TEST(EngineCommands, RefreshAndQuitGoToEveryListedEngine) {
  CommandFixture f;
  // The closed "gone" channel does not stop the refresh from reaching "a" and "b".
  f.rt.spawn(request_printer_refresh(f.shared));
  f.rt.run_for(1s);
  EXPECT_EQ(f.drain(f.a.second).size(), 1u);
  EXPECT_EQ(f.drain(f.b.second).size(), 1u);

  const auto t0 = f.rt.clock()->now();
  f.rt.spawn(quit_app(f.shared, f.app));
  // Quit sends Shutdown to each listed engine, waits kQuitPause and exits with code 0.
  ASSERT_TRUE(f.rt.run_until([&] { return f.app->exit_code().has_value(); }, 10s));
  EXPECT_EQ(*f.app->exit_code(), 0);
  EXPECT_EQ(f.rt.clock()->now() - t0, kQuitPause);
  EXPECT_TRUE(f.drain(f.a.second).at(0).is<engine::EngineCommand::Shutdown>());
  EXPECT_TRUE(f.drain(f.b.second).at(0).is<engine::EngineCommand::Shutdown>());
}

TEST(EngineCommands, QuitWaitsForAFullChannelThenPauses) {
  CommandFixture f;
  // "a"'s channel is filled to its capacity of 64, so quit's Shutdown to it must wait.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(f.txa.try_send(engine::EngineCommand::RefreshPrinters{}), util::TrySendResult::Ok);
  f.rt.spawn(quit_app(f.shared, f.app));
  f.rt.run_for(10s);
  EXPECT_FALSE(f.app->exit_code());
  // Quit sends to the engines one after another; "b" comes after "a", so it has received nothing.
  EXPECT_TRUE(f.drain(f.b.second).empty());  // b comes after a
  const auto t0 = f.rt.clock()->now();
  (void)f.a.second.try_recv();
  ASSERT_TRUE(f.rt.run_until([&] { return f.app->exit_code().has_value(); }, 10s));
  EXPECT_EQ(f.rt.clock()->now() - t0, kQuitPause);
  EXPECT_EQ(f.drain(f.b.second).size(), 1u);
}

TEST(EngineCommands, QuitWithoutAccountsExitsAfterThePause) {
  AgentFixture f;
  const auto t0 = f.rt.clock()->now();
  f.rt.spawn(quit_app(f.shared, f.app));
  ASSERT_TRUE(f.rt.run_until([&] { return f.app->exit_code().has_value(); }, 10s));
  // With no engines the exit waits only for kQuitPause.
  EXPECT_EQ(f.rt.clock()->now() - t0, kQuitPause);
}

// Real engines: sleep makes each report offline before the delay goes; quit makes each
// report shutdown, then the agent exits.
TEST(EngineCommands, RealEnginesReportSleepAndShutdown) {
  AgentFixture f;
  auto observer = std::make_shared<FakePowerObserver>(f.rt.clock());
  f.shared->power_observer = observer;
  f.shared->pending_accounts = {registration("a", "tok-a"), registration("b", "tok-b")};
  start_agent_tasks(f.shared, f.app);
  f.rt.run_for(2s);
  auto api_a = f.services_of("tok-a").at(0)->api;
  auto api_b = f.services_of("tok-b").at(0)->api;
  // "b"'s offline report takes 2 s, so the release at 2 s shows the delay waited for the slowest
  // engine.
  api_b->delays["offline"] = 2s;

  const auto t0 = f.rt.clock()->now();
  ASSERT_EQ(f.shared->power_tx.try_send(Power::Sleep), util::TrySendResult::Ok);
  f.rt.run_for(5s);
  ASSERT_EQ(observer->releases.size(), 1u);
  EXPECT_EQ(observer->releases[0] - t0, 2s);
  // Each engine reports offline with reason "sleep" before the delay is released.
  EXPECT_EQ(api_a->calls("offline").at(0).args["reason"], "sleep");
  EXPECT_EQ(api_b->calls("offline").at(0).args["reason"], "sleep");

  f.rt.spawn(quit_app(f.shared, f.app));
  ASSERT_TRUE(f.rt.run_until([&] { return f.app->exit_code().has_value(); }, 10s));
  // Quit makes each engine's last offline report carry the reason "shutdown".
  EXPECT_EQ(api_a->calls("offline").back().args["reason"], "shutdown");
  EXPECT_EQ(api_b->calls("offline").back().args["reason"], "shutdown");
}

// Runs the forwarder and sets *ended once it returns, so the test can see when it stops.
boost::asio::awaitable<void> forward_then_mark(util::Receiver<realtime::RealtimeEvent> events,
                                              util::Sender<engine::EngineCommand> commands, bool* ended) {
  co_await forward_realtime_events(std::move(events), std::move(commands));
  *ended = true;
}

TEST(Companions, ForwarderKeepsOrderAndEndsWhenTheEngineIsGone) {
  util::VirtualRuntime rt;
  auto [events_tx, events_rx] = util::make_channel<realtime::RealtimeEvent>(32);
  auto [commands_tx, commands_rx] = util::make_channel<engine::EngineCommand>(64);
  bool ended = false;
  rt.spawn(forward_then_mark(std::move(events_rx), std::move(commands_tx), &ended));
  ASSERT_EQ(events_tx.try_send(realtime::RealtimeEvent::Jobs{}), util::TrySendResult::Ok);
  ASSERT_EQ(events_tx.try_send(realtime::RealtimeEvent::Connected{}), util::TrySendResult::Ok);
  rt.run_for(1s);
  auto first = commands_rx.try_recv();
  auto second = commands_rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->get_if<engine::EngineCommand::Realtime>()->event.is<realtime::RealtimeEvent::Jobs>());
  EXPECT_TRUE(second->get_if<engine::EngineCommand::Realtime>()->event.is<realtime::RealtimeEvent::Connected>());
  { auto gone = std::move(commands_rx); }
  // The forwarder has not noticed yet: it finds out only when it tries to pass the next event.
  EXPECT_FALSE(ended);
  ASSERT_EQ(events_tx.try_send(realtime::RealtimeEvent::Jobs{}), util::TrySendResult::Ok);
  rt.run_for(1s);
  // Passing the next event fails, so the forwarder ends.
  EXPECT_TRUE(ended);
  // The forwarder dropped its event receiver when it ended, so the events channel reports Closed.
  EXPECT_EQ(events_tx.try_send(realtime::RealtimeEvent::Jobs{}), util::TrySendResult::Closed);
}

}  // namespace
}  // namespace kelvra_agent::state::testing
