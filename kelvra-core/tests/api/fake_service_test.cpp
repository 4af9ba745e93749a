// Real calls against the fake Kelvra service, an independent stand-in that checks every
// request's headers and exact body members.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include "kelvra/core/api/api_client.hpp"
#include "fake_service_process.hpp"
#include "run_sync.hpp"
#include "temp_dir.hpp"

namespace kelvra_core::api {
namespace {

using testing::run_sync;

// Reads the whole file into memory and hashes it with OpenSSL's one-shot SHA-256, writing each
// digest byte as two lowercase hex digits so the result can be compared with a job's file_sha256.
// The fill and width are set for every byte because setw lasts for one insertion only; without
// them a byte such as 0x0a would print as "a".
std::string sha256_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned i = 0; i < length; ++i) out << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return out.str();
}

// One fake service process is shared by the whole suite through the static fake_, while each test
// gets its own TempDir for downloaded files.
class FakeServiceTest : public ::testing::Test {
 protected:
  // When the fake service cannot be found, fake_ stays null; SetUp then skips every test instead
  // of failing.
  static void SetUpTestSuite() {
    if (kelvra_test::FakeServiceProcess::available()) fake_ = new kelvra_test::FakeServiceProcess();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Every test starts with a reset call to the fake's control endpoint, so no test leans on
    // accounts, jobs or faults left by another.
    if (!fake_) GTEST_SKIP() << "fake service not found at " << kelvra_test::FakeServiceProcess::server_script();
    fake_->control("POST", "/reset");
  }

  // Only valid after SetUp has confirmed fake_ is non-null, since it reads the running fake's base
  // URL and anon key.
  BackendConfig config() const { return {fake_->base_url(), fake_->anon_key()}; }
  static DeviceInfo device() { return {"linux", "desk", "Linux 12", "0.2.3", "install-1", "desk"}; }

  static inline kelvra_test::FakeServiceProcess* fake_ = nullptr;
  kelvra_test::TempDir dir_;
};

// Walks one job through the engine's calls in order: session, printer report, heartbeat, claim,
// download, a fresh download URL, status changes, in-flight list, log and going offline.
TEST_F(FakeServiceTest, EngineCallsOfOneJob) {
  fake_->control("POST", "/accounts", {{"email", "a@x.test"}});
  auto computer = fake_->control("POST", "/computers", {{"account", "a@x.test"}});
  std::string computer_id = computer["id"];
  // with_token turns the anon-key client into one that authenticates as this computer's device
  // token.
  auto api = ApiClient::create(config()).with_token(computer["device_token"].get<std::string>());

  auto session = run_sync(api.fetch_session());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->realtime.topic, "agent:" + computer_id);

  printing::Printer printer;
  printer.name = "kelvra-test";
  printer.is_default = true;
  ASSERT_TRUE(run_sync(api.send_printers({printer})));
  ASSERT_TRUE(run_sync(api.send_heartbeat(device())));

  // Queues a 70000-byte job for this computer; the next heartbeat must count it as queued before
  // it can be claimed.
  fake_->control("POST", "/jobs", {{"computer_id", computer_id}, {"size", 70000}, {"title", "Page"}});
  auto beat = run_sync(api.send_heartbeat(device()));
  ASSERT_TRUE(beat) << beat.error();
  EXPECT_EQ(beat->queued, 1u);

  // claim yields a result holding an optional job: the first check is that the call worked, the
  // second that a job was actually handed out.
  auto claimed = run_sync(api.claim());
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_TRUE(claimed->has_value());
  ClaimedJob job = **claimed;
  ASSERT_TRUE(job.download_url && job.file_sha256 && job.file_size);
  EXPECT_EQ(job.title, "Page");

  auto file = dir_ / "job.pdf";
  auto pool = std::make_shared<util::BlockingPool>(1);
  auto downloaded = run_sync(api.download_file(*job.download_url, file, pool));
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(std::filesystem::file_size(file), *job.file_size);
  EXPECT_EQ(sha256_hex(file), *job.file_sha256);

  // Asking again with the claim token must give a different download URL from the one in the
  // claim.
  auto again = run_sync(api.job_download(job.id, job.claim_token));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->download_url, job.download_url);

  auto sending = run_sync(api.job_status(job.id, job.claim_token, "sending", Json::object()));
  ASSERT_TRUE(sending) << sending.error();
  EXPECT_EQ(sending->status, "sending");
  auto inflight = run_sync(api.jobs_inflight());
  ASSERT_TRUE(inflight) << inflight.error();
  ASSERT_EQ(inflight->size(), 1u);
  EXPECT_EQ((*inflight)[0].id, job.id);
  auto done = run_sync(api.job_status(job.id, job.claim_token, "completed", {{"os_job_id", "12"}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "completed");

  // Once a job is completed, moving it back to printing is refused with "job_finished".
  auto backwards = run_sync(api.job_status(job.id, job.claim_token, "printing", Json::object()));
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().to_string(), "job_finished");

  // The log call's own result is not checked; the fake's computer view afterwards must hold
  // exactly one log entry.
  run_sync(api.send_log("info", "test", "hello", job.id));
  ASSERT_TRUE(run_sync(api.go_offline("shutdown")));
  auto view = fake_->control("GET", "/computers/" + computer_id);
  EXPECT_EQ(view["logs"].size(), 1u);
  // The fake stores the printer report with the printer's name under system_name.
  EXPECT_EQ(view["printer_report"][0]["system_name"], "kelvra-test");
}

// Pairs the same installation twice, first by typed code and then by QR, and checks that each new
// pairing revokes the previous token.
TEST_F(FakeServiceTest, PairingWithACodeAndAQrCode) {
  fake_->control("POST", "/accounts", {{"email", "b@x.test"}});
  std::string code = fake_->control("POST", "/pairing_codes", {{"account", "b@x.test"}})["code"];
  auto pairing = ApiClient::create(config());

  auto session = run_sync(pairing.open_pairing_session());
  ASSERT_TRUE(session) << session.error();
  // A wrong code is rejected with "invalid_code" without spoiling the session, so the right code
  // still works on it afterwards.
  auto wrong = run_sync(pairing.submit_pairing_code(*session, "000000", std::nullopt, device()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid_code");
  auto paired = run_sync(pairing.submit_pairing_code(*session, code, "Desk", device()));
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->computer_name, "Desk");
  EXPECT_EQ(paired->email, "b@x.test");
  auto engine = pairing.with_token(paired->device_token);
  ASSERT_TRUE(run_sync(engine.fetch_session()));

  // QR flow: the poll secret reports Waiting until the fake accepts the code, then Paired with a
  // new token, then Collected on any later poll; a secret never handed out reads as Unknown.
  auto start = run_sync(pairing.start_pairing(device()));
  ASSERT_TRUE(start) << start.error();
  auto poll = run_sync(pairing.collect_pairing(start->poll_secret));
  ASSERT_TRUE(poll) << poll.error();
  EXPECT_TRUE(poll->is<PairingPoll::Waiting>());
  fake_->control("POST", "/qr/accept", {{"account", "b@x.test"}, {"code", start->code}});
  poll = run_sync(pairing.collect_pairing(start->poll_secret));
  ASSERT_TRUE(poll) << poll.error();
  const auto* result = poll->get_if<PairingPoll::Paired>();
  ASSERT_NE(result, nullptr);
  std::string qr_token = result->result.device_token;
  // The same installation paired again: the earlier token is replaced and answers "revoked".
  EXPECT_TRUE(run_sync(engine.fetch_session()).error().is<ApiError::Revoked>());
  poll = run_sync(pairing.collect_pairing(start->poll_secret));
  ASSERT_TRUE(poll);
  EXPECT_TRUE(poll->is<PairingPoll::Collected>());
  EXPECT_TRUE(run_sync(pairing.collect_pairing("never-given"))->is<PairingPoll::Unknown>());

  auto current = pairing.with_token(qr_token);
  // After unpairing, the same token is refused as Revoked on the next engine call.
  ASSERT_TRUE(run_sync(current.unpair_computer()));
  auto after = run_sync(current.send_heartbeat(device()));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<ApiError::Revoked>());
}

TEST_F(FakeServiceTest, InjectedFaultsBecomeTheirErrors) {
  fake_->control("POST", "/accounts", {{"email", "c@x.test"}});
  auto computer = fake_->control("POST", "/computers", {{"account", "c@x.test"}});
  auto api = ApiClient::create(config(), computer["device_token"].get<std::string>());

  // A 502 with an HTML body becomes an Http error with status 502, the plain message "error" and
  // no JSON body.
  fake_->control("POST", "/faults", {{"endpoint", "/heartbeat"}, {"status", 502}, {"body_text", "<html>down</html>"}});
  auto html = run_sync(api.send_heartbeat(device()));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), ApiError(ApiError::Http{502, "error", nullptr}));

  // The claim answer under a "cut" fault still carries status 200 but decodes as null, so it
  // surfaces as an Http decode error naming struct R rather than as a network error.
  fake_->control("POST", "/faults", {{"endpoint", "/jobs/claim"}, {"action", "cut"}, {"body", {{"job", nullptr}}}});
  auto cut = run_sync(api.claim());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ApiError(ApiError::Http{200, "decode: invalid type: null, expected struct R", nullptr}));

  // A dropped connection is reported as a Network error.
  fake_->control("POST", "/faults", {{"endpoint", "/jobs/inflight"}, {"action", "drop"}});
  auto dropped = run_sync(api.jobs_inflight());
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is<ApiError::Network>()) << dropped.error();

  // An unknown job id is rejected by the service with "job_not_found".
  auto missing = run_sync(api.job_status("no-such-job", "c", "sending", Json::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "job_not_found");

  // A client built with the wrong anon key is refused with "invalid_apikey" even on the
  // unauthenticated pairing-session call.
  auto wrong_key = ApiClient::create({fake_->base_url(), "wrong"});
  auto refused = run_sync(wrong_key.open_pairing_session());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid_apikey");
}

}  // namespace
}  // namespace kelvra_core::api
