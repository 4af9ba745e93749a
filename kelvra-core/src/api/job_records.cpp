/*
 * Thin entry points that turn parsed JSON into job records, job options, acknowledgements,
 * heartbeat replies and string lists. Each one hands the value to the generic decoder for its type
 * and returns that decoder's value or error unchanged.
 */
#include "kelvra/core/api/job_records.hpp"

namespace kelvra_core::api {

Decoded<ClaimedJob> claimed_job_from_json(const Json& value) { return util::json::decode<ClaimedJob>(value); }
Decoded<JobOptions> job_options_from_json(const Json& value) { return util::json::decode<JobOptions>(value); }
Decoded<InflightJob> inflight_job_from_json(const Json& value) { return util::json::decode<InflightJob>(value); }
Decoded<JobAck> job_ack_from_json(const Json& value) { return util::json::decode<JobAck>(value); }
Decoded<HeartbeatReply> heartbeat_reply_from_json(const Json& value) {
  return util::json::decode<HeartbeatReply>(value);
}
Decoded<std::vector<std::string>> string_list_from_json(const Json& value) {
  return util::json::decode<std::vector<std::string>>(value);
}

}  // namespace kelvra_core::api
