// The spooler's job events: the subscription and Get-Notifications requests, their answers,
// and a subscription on a real cupsd of the test's own, which it restarts.
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/printing/cups/job_events.hpp"
#include "support/cups_rig.hpp"

namespace kelvra_core::printing::cups {
namespace {

using kelvra_test::cups::eventually;
using kelvra_test::cups::LocalSpooler;
using kelvra_test::cups::RigQueues;
using kelvra_test::cups::ScopedEnv;
using kelvra_test::cups::TempDir;
using kelvra_test::cups::write_file;

std::string be32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>(u & 0xFF)};
}

// An IPP answer: header, operation group, then the groups given as (tag, attributes bytes).
std::string answer(std::uint16_t status, const std::vector<std::pair<std::uint8_t, std::string>>& groups) {
  std::string b = ipp::ipp_request_header(status, 1);
  for (const auto& [tag, bytes] : groups) {
    b.push_back(static_cast<char>(tag));
    b += bytes;
  }
  b.push_back(static_cast<char>(ipp::kTagEnd));
  return b;
}

std::string integer(std::string_view name, std::int32_t v) {
  std::string b;
  ipp::ipp_put_attribute(b, ipp::kTagInteger, name, {be32(v)});
  return b;
}

std::string enumeration(std::string_view name, std::int32_t v) {
  std::string b;
  ipp::ipp_put_attribute(b, ipp::kTagEnum, name, {be32(v)});
  return b;
}

std::vector<std::string> texts(const ipp::AttributeGroup& g, std::string_view name) {
  auto v = ipp::ipp_string_values(g, name);
  return {v.begin(), v.end()};
}

// A request reads like an answer whose status is the operation.
TEST(JobEventRequests, AskForEveryQueuesJobEventsByPulling) {
  auto create = ipp::ipp_parse_response(create_job_subscription_request("ana", 3600));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 0x0016);  // Create-Printer-Subscriptions
  EXPECT_EQ(texts(create->operation_attributes, "printer-uri"), std::vector<std::string>{"ipp://localhost/"});
  EXPECT_EQ(texts(create->operation_attributes, "requesting-user-name"), std::vector<std::string>{"ana"});
  ASSERT_EQ(create->subscription_groups.size(), 1u);
  const auto& sub = create->subscription_groups.front();
  EXPECT_EQ(texts(sub, "notify-events"),
            (std::vector<std::string>{"job-state-changed", "job-completed", "job-progress"}));
  EXPECT_EQ(texts(sub, "notify-pull-method"), std::vector<std::string>{"ippget"});
  EXPECT_EQ(ipp::ipp_int_values(sub, "notify-lease-duration"), std::vector<std::int32_t>{3600});

  auto get = ipp::ipp_parse_response(get_notifications_request("ana", 12, 34));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 0x001C);  // Get-Notifications
  EXPECT_EQ(ipp::ipp_int_values(get->operation_attributes, "notify-subscription-ids"), std::vector<std::int32_t>{12});
  EXPECT_EQ(ipp::ipp_int_values(get->operation_attributes, "notify-sequence-numbers"), std::vector<std::int32_t>{34});
  EXPECT_EQ(texts(get->operation_attributes, "requesting-user-name"), std::vector<std::string>{"ana"});
}

TEST(JobEventAnswers, Decoding) {
  auto parse = [](const std::string& bytes) {
    auto r = ipp::ipp_parse_response(bytes);
    EXPECT_TRUE(r);
    return *r;
  };
  // The subscription's id, or the refusal.
  auto made = subscription_id_from_reply(parse(answer(0x0000, {{ipp::kTagSubscription, integer("notify-subscription-id", 41)}})));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, 41);
  auto refused = subscription_id_from_reply(parse(answer(0x0400, {})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "subscription refused: status 1024");
  EXPECT_FALSE(subscription_id_from_reply(parse(answer(0x0000, {}))));

  // Events in order, with or without a job; an unknown subscription is lost, not an error.
  // A job printing at the event has the state "processing" (5); pending (3), stopped (6) and
  // completed (9) are not printing.
  auto event = [](std::int32_t seq, std::int32_t job, std::int32_t state) {
    return std::pair{ipp::kTagEventNotification, integer("notify-sequence-number", seq) +
                                                     integer("notify-job-id", job) + enumeration("job-state", state)};
  };
  auto events = job_events_from_reply(parse(answer(
      0x0000, {{ipp::kTagEventNotification, integer("notify-sequence-number", 3) + integer("notify-job-id", 17)},
               {ipp::kTagEventNotification, integer("notify-sequence-number", 4)},
               {ipp::kTagEventNotification, integer("notify-job-id", 18)},  // no number: skipped
               event(5, 19, 3), event(6, 19, 5), event(7, 19, 6), event(8, 19, 9)})));
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, (JobEventBatch{{JobEvent{3, 17}, JobEvent{4, std::nullopt}, JobEvent{5, 19, false},
                                     JobEvent{6, 19, true}, JobEvent{7, 19, false}, JobEvent{8, 19, false}},
                                    false}));
  auto lost = job_events_from_reply(parse(answer(0x0406, {})));
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, (JobEventBatch{{}, true}));
  auto bad = job_events_from_reply(parse(answer(0x0401, {})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "notifications refused: status 1025");
}

// On a cupsd of the test's own: a job's end is among the subscription's events; after a
// restart the old subscription is lost or silent, a new one is made, and it sees the next job.
TEST(JobEventsOnTheSpooler, SeesAJobEndAndSurvivesARestart) {
  if (!kelvra_test::cups::rig_available()) GTEST_SKIP() << "needs root and a startable cupsd";
  LocalSpooler spooler;
  ASSERT_TRUE(spooler.ok());
  ScopedEnv server("CUPS_SERVER", spooler.socket());
  RigQueues queues("kt-events-", spooler.socket());
  const auto q = queues.add("q");
  TempDir dir;
  write_file(dir.path() / "job.pdf", "%PDF-1.4\nevents\n%%EOF\n");

  // The machine's own settings: CUPS_SERVER names this spooler's socket, and both reach it
  // alone, as the spooler tools do.
  CupsBackend backend;
  CupsJobEvents events;

  auto print_one = [&] {
    PrintRequest r;
    r.printer = q;
    r.path = dir.path() / "job.pdf";
    r.title = "Kelvra";
    r.copies = 1;
    auto id = backend.submit_job(r);
    EXPECT_TRUE(id) << id.error().text();
    return id ? std::stoi(*id) : 0;
  };
  // Reads from `from` until the job has an event and the spooler says it completed.
  bool printing_seen = false;  // an event said the job was printing
  auto sees_end = [&](std::int32_t subscription, std::int32_t& from, std::int32_t job) {
    bool seen = false;
    const bool ended = eventually([&] {
      auto batch = events.events_since(subscription, from);
      if (!batch || batch->subscription_lost) return false;
      for (const auto& e : batch->events) {
        from = std::max(from, e.sequence + 1);
        if (e.job_id == job) seen = true;
        if (e.job_id == job && e.printing) printing_seen = true;
      }
      auto state = backend.query_job_state(q, std::to_string(job));
      return seen && state && state->is<JobState::Completed>();
    });
    return ended && seen;
  };

  auto first = events.subscribe();
  ASSERT_TRUE(first) << first.error().text();
  std::int32_t from = 1;
  EXPECT_TRUE(sees_end(*first, from, print_one()));
  EXPECT_GT(from, 1);
  EXPECT_TRUE(printing_seen);

  ASSERT_TRUE(spooler.restart());
  // The reader's road after a restart: a subscription the spooler lost is made again.
  auto after = events.events_since(*first, from);
  std::int32_t subscription = *first;
  if (!after || after->subscription_lost) {
    auto again = events.subscribe();
    ASSERT_TRUE(again) << again.error().text();
    subscription = *again;
    from = 1;
  }
  EXPECT_TRUE(sees_end(subscription, from, print_one()));

  // A stopped spooler is a failure to read, never a lost subscription, and no other spooler
  // answers in its place.
  spooler.stop();
  auto down = events.events_since(subscription, from);
  EXPECT_FALSE(down);
  EXPECT_FALSE(events.subscribe());
}

}  // namespace
}  // namespace kelvra_core::printing::cups
