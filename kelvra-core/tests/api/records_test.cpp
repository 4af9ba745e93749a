// Decoding of the job records, the answer wrappers and the pairing/session records.
#include <gtest/gtest.h>

#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/api/pairing_records.hpp"
#include "kelvra/core/api/request_path.hpp"

namespace kelvra_core::api {
namespace {

using util::json::decode;

// A minimal ClaimedJob holding just the required members, reused wherever a valid job must be
// embedded in a wrapper.
constexpr const char* kJob =
    R"({"id":"j1","claim_token":"c1","status":"transferring","copies":2,"page_count":3,"options":{}})";

// Collapses a decode into one comparable string: "ok" on success, otherwise the decoder's message.
template <class T>
std::string outcome(std::string_view text) {
  auto r = decode<T>(Json::parse(text));
  return r ? "ok" : r.error().message;
}

// One input text and what decoding it must give.
struct Case {
  const char* text;
  const char* expected;  // "ok" or the decoder message
};

// Required members are id, claim_token, status, copies, page_count and options. copies must be a
// whole number in 0..4294967295, so -1, 4294967296 and even 2.0 are refused, and a present
// cancel_requested must be a boolean, not null. The array form accepts 11 elements, reports 13 as
// its full length when given 10, and refuses 14.
TEST(JobRecords, ClaimedJobDecodesByItsRules) {
  const Case cases[] = {
      {kJob, "ok"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":1,"page_count":1,"options":{},"cancel_requested":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":1,"page_count":1})", "missing field `options`"},
      {R"({"claim_token":"c","status":"s","copies":1,"page_count":1,"options":{}})", "missing field `id`"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":2.0,"page_count":1,"options":{}})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":-1,"page_count":1,"options":{}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":4294967296,"page_count":1,"options":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":1,"page_count":1,"options":{},"file_size":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":1,"page_count":1,"options":{},"file_size":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":1,"page_count":1,"options":[],"title":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"j","claim_token":"c","status":"s","copies":1,"page_count":1,"options":"a4"})",
       "invalid type: string \"a4\", expected struct JobOptions"},
      {R"(["j","c","s",null,null,1,1,{},null,null,null])", "ok"},
      {R"(["j","c","s",null,null,1,1,{},null,null])", "invalid length 10, expected struct ClaimedJob with 13 elements"},
      {R"(["j","c","s",null,null,1,1,{},null,null,null,false,null,"extra"])",
       "invalid length 14, expected fewer elements in array"},
      // A wrong member comes before a missing one; of two wrong ones the first in the value's order.
      {R"({"claim_token":"c","status":"s","copies":-1,"page_count":1,"options":{}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"status":"s","page_count":-2,"copies":-1,"options":{}})", "invalid value: integer `-1`, expected u32"},
      {"null", "invalid type: null, expected struct ClaimedJob"},
      {"\"job\"", "invalid type: string \"job\", expected struct ClaimedJob"},
  };
  // Streaming c.text makes a failing case name its own input.
  for (const auto& c : cases) EXPECT_EQ(outcome<ClaimedJob>(c.text), c.expected) << c.text;
}

// A member given twice keeps its later value, file_size takes the full u64 maximum, and unknown
// members both at the top and inside options are ignored. paper is kept as raw JSON.
TEST(JobRecords, ClaimedJobFieldsAndDefaults) {
  auto job = claimed_job_from_json(Json::parse(
      R"({"id":"j1","claim_token":"c1","status":"transferring","copies":2,"copies":5,"page_count":3,
          "options":{"paper":{"name":"A4"},"later":1},"file_size":18446744073709551615,"unknown":{"x":[1]}})"));
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->copies, 5u);  // a member given twice keeps its later value
  EXPECT_EQ(job->file_size, 18446744073709551615ull);
  EXPECT_FALSE(job->cancel_requested);
  EXPECT_FALSE(job->title);
  EXPECT_FALSE(job->file_sha256);
  EXPECT_EQ(job->options.paper, Json::parse(R"({"name":"A4"})"));

  // A null paper reads as absent, and an empty array decodes as options with nothing set.
  auto options = job_options_from_json(Json::parse(R"({"paper":null,"color":"mono"})"));
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->paper);
  EXPECT_EQ(options->color, "mono");
  EXPECT_TRUE(job_options_from_json(Json::parse("[]")));  // every option may be left out

  // In the array form index 4 is printer_system_name and index 10 is download_url;
  // cancel_requested is false when the array ends before it.
  auto array_job = claimed_job_from_json(Json::parse(R"(["j","c","s","p","q",1,1,{},7,"ab","u"])"));
  ASSERT_TRUE(array_job);
  EXPECT_EQ(array_job->printer_system_name, "q");
  EXPECT_EQ(array_job->download_url, "u");
  EXPECT_FALSE(array_job->cancel_requested);
}

// ClaimReply may omit job or set it to null and names itself "struct R" in errors;
// JobDownloadReply needs job; JobStatusReply's job needs only status; InflightReply needs jobs as
// a sequence, whose entries may be objects or arrays.
TEST(JobRecords, WrappersAndSmallRecords) {
  const Case claim_cases[] = {
      {"{}", "ok"},
      {R"({"job":null})", "ok"},
      {R"({"job":{"id":"j","status":"s","copies":1,"page_count":1,"options":{}}})", "missing field `claim_token`"},
      {"[]", "invalid length 0, expected struct R with 1 elements"},
      {"7", "invalid type: integer `7`, expected struct R"},
  };
  for (const auto& c : claim_cases) EXPECT_EQ(outcome<ClaimReply>(c.text), c.expected) << c.text;
  // An empty reply decodes as "no job", not as an error.
  EXPECT_FALSE(decode<ClaimReply>(Json::parse("{}"))->job);

  EXPECT_EQ(outcome<JobDownloadReply>("{}"), "missing field `job`");
  EXPECT_EQ(outcome<JobDownloadReply>(std::string(R"({"job":)") + kJob + "}"), "ok");
  EXPECT_EQ(outcome<JobStatusReply>(R"({"job":{"status":"printing"}})"), "ok");
  EXPECT_EQ(outcome<JobStatusReply>(R"({"job":{"cancel_requested":true}})"), "missing field `status`");
  EXPECT_EQ(outcome<InflightReply>("{}"), "missing field `jobs`");
  EXPECT_EQ(outcome<InflightReply>(R"({"jobs":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(outcome<InflightReply>(R"({"jobs":[{"id":"a","status":"printing","os_job_id":"5"},["b","sending",null,null]]})"),
            "ok");
  // An in-flight job's array form needs at least 4 elements: 3 is refused, and the message counts
  // 5 as its full length.
  EXPECT_EQ(outcome<InflightJob>(R"(["b","sending",null])"), "invalid length 3, expected struct InflightJob with 5 elements");
  EXPECT_EQ(outcome<JobAck>("true"), "invalid type: boolean `true`, expected struct JobAck");

  // cancel_job_ids defaults to empty when absent, but an explicit null is refused, and every entry
  // must be a string.
  auto heartbeat = heartbeat_reply_from_json(Json::parse(R"({"queued":0})"));
  ASSERT_TRUE(heartbeat);
  EXPECT_TRUE(heartbeat->cancel_job_ids.empty());
  EXPECT_EQ(outcome<HeartbeatReply>(R"({"cancel_job_ids":[]})"), "missing field `queued`");
  EXPECT_EQ(outcome<HeartbeatReply>(R"({"queued":1,"cancel_job_ids":["a",2]})"),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(outcome<HeartbeatReply>(R"({"queued":1,"cancel_job_ids":null})"),
            "invalid type: null, expected a sequence");
  // The array form of a heartbeat reply may stop after queued.
  EXPECT_EQ(outcome<HeartbeatReply>("[3]"), "ok");
  auto ids = string_list_from_json(Json::parse(R"(["x","y"])"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"x", "y"}));
}

// The realtime member as bare text, without braces, for splicing into larger objects.
constexpr const char* kRealtime = R"("realtime":{"url":"wss://r","key":"k","topic":"agent:1"})";

// Builds a PairingResult object with all its required members; any extra members must start with
// their own leading comma.
std::string pairing(std::string_view members) {
  return std::string("{") + R"("computer_id":"c","computer_name":"n","device_token":"t",)" + kRealtime +
         std::string(members) + "}";
}

// When a 2xx claim answer holds a job whose id and claim_token are both strings but which fails to
// decode, the error names that job by id and token along with the decoder's problem. With no claim
// token, a non-string id or no object at all, the error names nothing, yet a decode failure can
// still be read from it.
TEST(ClaimAnswer, AJobThatNamesItselfButDoesNotDecodeIsNamedByTheError) {
  struct ClaimCase {
    const char* what;
    std::string body;
    std::optional<UnreadableJob> named;  // none: the error names no job
  };
  const std::string rest = R"("status":"transferring","page_count":1)";
  const std::vector<ClaimCase> cases = {
      {"copies as text", R"({"job":{"id":"j1","claim_token":"c1","copies":"2","options":{},)" + rest + "}}",
       UnreadableJob{"j1", "c1", "invalid type: string \"2\", expected u32"}},
      {"negative copies", R"({"job":{"id":"j1","claim_token":"c1","copies":-3,"options":{},)" + rest + "}}",
       UnreadableJob{"j1", "c1", "invalid value: integer `-3`, expected u32"}},
      {"options as a list", R"({"job":{"id":"j1","claim_token":"c1","copies":1,"options":[1],)" + rest + "}}",
       UnreadableJob{"j1", "c1", "invalid type: integer `1`, expected a string"}},
      {"array form", R"({"job":["j1","c1","transferring",null,null,"2",1,{},null,null,null]})",
       UnreadableJob{"j1", "c1", "invalid type: string \"2\", expected u32"}},
      {"no claim token", R"({"job":{"id":"j1","copies":1,"options":{},)" + rest + "}}", std::nullopt},
      {"id a number", R"({"job":{"id":1,"claim_token":"c1","copies":"2","options":{},)" + rest + "}}", std::nullopt},
      {"not an object", R"("<html>")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake status 200 puts the answer in the range where a job can be named.
    auto answer = decode_claim_answer(Answer{200, Json::parse(c.body)});
    ASSERT_FALSE(answer);
    EXPECT_EQ(unreadable_claimed_job(answer.error()), c.named);
    // Every case yields a decode failure; only a named one is checked against the recorded
    // problem.
    ASSERT_TRUE(decode_failure(answer.error()));
    if (c.named) {
      EXPECT_EQ(*decode_failure(answer.error()), c.named->problem);
    }
  }
  // A readable job, or none, is no error; and only a 2xx decode failure can name a job.
  EXPECT_TRUE(decode_claim_answer(Answer{200, Json::parse(R"({"job":null})")}));
  EXPECT_TRUE(decode_claim_answer(Answer{200, Json::parse(std::string(R"({"job":)") + kJob + "}")}));
  const Json named = Json::parse(R"({"job":{"id":"j1","claim_token":"c1"}})");
  // Status 500 names no job even with a decode message, and status 200 with a plain "error"
  // message names none either.
  EXPECT_FALSE(unreadable_claimed_job(ApiError::Http{500, "decode: x", named}));
  EXPECT_FALSE(unreadable_claimed_job(ApiError::Http{200, "error", named}));
}

// PairingResult treats email as optional, null included; its array form takes realtime as a nested
// three-element array.
TEST(PairingRecords, DecodeByTheirRules) {
  EXPECT_EQ(outcome<PairingResult>(pairing("")), "ok");
  EXPECT_FALSE(decode<PairingResult>(Json::parse(pairing(R"(,"email":null)")))->email);
  EXPECT_EQ(decode<PairingResult>(Json::parse(pairing(R"(,"email":"a@b")")))->email, "a@b");
  EXPECT_EQ(outcome<PairingResult>(R"({"computer_id":"c","computer_name":"n",)" + std::string(kRealtime) + "}"),
            "missing field `device_token`");
  EXPECT_EQ(outcome<PairingResult>(R"({"computer_id":"c","computer_name":"n","device_token":"t","realtime":1})"),
            "invalid type: integer `1`, expected struct RealtimeConfig");
  EXPECT_EQ(outcome<PairingResult>(R"(["c","n","t",["u","k","t"]])"), "ok");

  const Case session_cases[] = {
      {R"({"session_id":"s","session_secret":"x","expires_at":"e","max_attempts":5})", "ok"},
      {R"({"session_id":"s","session_secret":"x","expires_at":"e","max_attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"session_id":"s","session_secret":"x","expires_at":"e","max_attempts":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {"null", "invalid type: null, expected struct PairingSession"},
  };
  for (const auto& c : session_cases) EXPECT_EQ(outcome<PairingSession>(c.text), c.expected) << c.text;
  // PairingStart cannot be decoded without its qr member.
  EXPECT_EQ(outcome<PairingStart>(R"({"code":"1","poll_secret":"p","expires_at":"e"})"), "missing field `qr`");

  const Case release_cases[] = {
      {R"({"platform":"linux","version":"1.0","download_url":"u"})", "ok"},
      {R"({"platform":"linux","version":"1.0"})", "missing field `download_url`"},
      {R"({"platform":"linux","version":"1.0","download_url":"u","min_supported":null,"notes":null})", "ok"},
      {R"(["linux","1.0","u",null,null])", "ok"},
      {R"({"platform":"linux","version":"1.0","download_url":"u","min_supported":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : release_cases) EXPECT_EQ(outcome<Release>(c.text), c.expected) << c.text;
  // min_supported reads as false when absent, in the same way as when it is null.
  EXPECT_FALSE(decode<Release>(Json::parse(release_cases[0].text))->min_supported);

  // SessionInfo accepts a null account, reads a null members as empty and a null latest_release as
  // absent, keeps computer as raw JSON, and ignores unknown members.
  std::string info = std::string(R"({"computer":{"name":"pc"},"account":null,)") + kRealtime +
                     R"(,"heartbeat_seconds":30,"latest_release":null,"members":null,"extra":1})";
  auto session_info = decode<SessionInfo>(Json::parse(info));
  ASSERT_TRUE(session_info) << session_info.error().message;
  EXPECT_TRUE(session_info->members.empty());
  EXPECT_FALSE(session_info->latest_release);
  EXPECT_EQ(session_info->computer, Json::parse(R"({"name":"pc"})"));
  // heartbeat_seconds is unsigned, so -1 is refused; members must be a sequence, so a map is
  // refused.
  EXPECT_EQ(outcome<SessionInfo>(std::string(R"({"computer":1,"account":2,)") + kRealtime +
                                 R"(,"heartbeat_seconds":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(outcome<SessionInfo>(std::string(R"({"computer":1,"account":2,)") + kRealtime +
                                 R"(,"heartbeat_seconds":1,"members":{}})"),
            "invalid type: map, expected a sequence");
}

// PairingPoll is tagged by its "state" member: waiting ignores any other members, paired carries
// the PairingResult members beside the tag, an unknown tag lists all five choices, and an array
// has no tag to read.
TEST(PairingRecords, PollVariants) {
  struct PollCase {
    std::string text;
    std::string expected;  // variant name or decoder message
  };
  // Relies on the variant's alternatives being declared in the order waiting, expired, unknown,
  // collected, paired; if the order changes, the names stop matching.
  auto name = [](const PairingPoll& p) -> std::string {
    const char* names[] = {"waiting", "expired", "unknown", "collected", "paired"};
    return names[p.value.index()];
  };
  const PollCase cases[] = {
      {R"({"state":"waiting","computer_id":7,"more":[]})", "waiting"},
      {R"({"state":"expired"})", "expired"},
      {R"({"state":"unknown"})", "unknown"},
      {R"({"state":"collected"})", "collected"},
      {R"({"state":"paired","computer_id":"c","computer_name":"n","device_token":"t",)" + std::string(kRealtime) +
           "}",
       "paired"},
      {R"({"state":"paired","computer_name":"n","device_token":"t",)" + std::string(kRealtime) + "}",
       "missing field `computer_id`"},
      {R"({"state":"done"})",
       "unknown variant `done`, expected one of `waiting`, `expired`, `unknown`, `collected`, `paired`"},
      {R"({"computer_id":"c"})", "missing field `state`"},
      {R"({"state":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["waiting"])", "invalid type: sequence, expected internally tagged enum PairingPoll"},
  };
  for (const auto& c : cases) {
    auto r = decode<PairingPoll>(Json::parse(c.text));
    EXPECT_EQ(r ? name(*r) : r.error().message, c.expected) << c.text;
  }
  // cases[4] is the complete paired case, decoded again to inspect its fields.
  auto paired = decode<PairingPoll>(Json::parse(cases[4].text));
  ASSERT_TRUE(paired);
  const auto* p = paired->get_if<PairingPoll::Paired>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->result.realtime, (RealtimeConfig{"wss://r", "k", "agent:1"}));
  EXPECT_EQ(p->result.device_token, "t");
}

// Only the top level is read strictly: a repeated top-level key is refused, while repeated keys
// inside user are accepted.
TEST(PairingRecords, SessionIsReadStrictlyFromText) {
  auto ok = session_from_text(R"({"access_token":"a","user":{"email":"e@x","email":"f@x"},"x":1})");
  ASSERT_TRUE(ok) << ok.error().message;  // repeated keys inside a JSON value are its own business
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(session_from_text(R"({"access_token":"a","access_token":"b","user":{}})").error().message,
            "duplicate field `access_token`");
  EXPECT_EQ(session_from_text(R"({"access_token":"a"})").error().message, "missing field `user`");
  // The two-element array form may carry a null user.
  EXPECT_EQ(session_from_text(R"(["a",null])")->user, nullptr);
  // Any text after the closing brace makes the whole read fail.
  EXPECT_FALSE(session_from_text(R"({"access_token":"a","user":{}} x)"));
  EXPECT_EQ(session_from_text("7").error().message, "invalid type: integer `7`, expected struct Session");
  // Read in the order of the text: a wrong or repeated member where it stands, a missing one last.
  const Case order_cases[] = {
      {R"({"access_token":5,"user":{},"user":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"user":{},"user":{},"access_token":5})", "duplicate field `user`"},
      {R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"user":null,"access_token":"a","access_token":5})", "duplicate field `access_token`"},
  };
  // Each case names the first problem met in text order, so a wrong type before a duplicate wins
  // and a duplicate before a wrong type wins.
  for (const auto& c : order_cases) {
    auto r = session_from_text(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.expected) << c.text;
  }
  // A user nested without end is refused, not followed down.
  EXPECT_FALSE(session_from_text(R"({"access_token":"a","user":)" + std::string(200'000, '[') +
                                 std::string(200'000, ']') + "}"));
}

}  // namespace
}  // namespace kelvra_core::api
