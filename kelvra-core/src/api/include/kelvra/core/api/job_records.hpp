#pragma once
// The job records the service hands to an engine, and the wrappers some answers pack them in.
// All are read only from agent-API answers, leniently: unknown members are skipped, a record
// may come as an object or as an array of its fields in declaration order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::api {

using Json = nlohmann::json;
using DecodeError = util::json::DecodeError;
template <class T>
using Decoded = util::json::Decoded<T>;

// Print options of a job; every one may be missing (missing = absent).
struct JobOptions {
  std::optional<std::string> color;        // "color", "mono", anything else: printer default
  std::optional<std::string> duplex;       // sides, by the values the job task knows
  std::optional<Json> paper;               // as the service sent it; null counts as absent
  std::optional<std::string> orientation;  // as the sender gave it
  friend bool operator==(const JobOptions&, const JobOptions&) = default;
};

// One print job as the service hands it to this computer (claim and re-download answers).
struct ClaimedJob {
  std::string id;
  std::string claim_token;
  std::string status;
  std::optional<std::string> printer_id;
  std::optional<std::string> printer_system_name;
  std::uint32_t copies = 0;
  std::uint32_t page_count = 0;
  JobOptions options;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> file_sha256;   // hexadecimal
  std::optional<std::string> download_url;  // fresh with each re-download answer
  bool cancel_requested = false;
  std::optional<std::string> title;
  friend bool operator==(const ClaimedJob&, const ClaimedJob&) = default;
};

// A job the service still counts as open for this computer.
struct InflightJob {
  std::string id;
  std::string status;
  std::optional<std::string> claim_token;
  std::optional<std::string> os_job_id;
  bool cancel_requested = false;
  friend bool operator==(const InflightJob&, const InflightJob&) = default;
};

// The service's answer to a status report.
struct JobAck {
  std::string status;
  bool cancel_requested = false;
  friend bool operator==(const JobAck&, const JobAck&) = default;
};

// The service's answer to a heartbeat.
struct HeartbeatReply {
  std::uint64_t queued = 0;
  std::vector<std::string> cancel_job_ids;
  friend bool operator==(const HeartbeatReply&, const HeartbeatReply&) = default;
};

// One-member answer wrappers (all named "R" in decoder messages).
struct ClaimReply {  // {"job": ClaimedJob or null}; a missing member means no job
  std::optional<ClaimedJob> job;
  friend bool operator==(const ClaimReply&, const ClaimReply&) = default;
};
struct JobDownloadReply {  // {"job": ClaimedJob}
  ClaimedJob job;
  friend bool operator==(const JobDownloadReply&, const JobDownloadReply&) = default;
};
struct JobStatusReply {  // {"job": JobAck}
  JobAck job;
  friend bool operator==(const JobStatusReply&, const JobStatusReply&) = default;
};
struct InflightReply {  // {"jobs": [InflightJob]}
  std::vector<InflightJob> jobs;
  friend bool operator==(const InflightReply&, const InflightReply&) = default;
};

// Decoders on a parsed value (a member given twice in the text has kept its later value).
Decoded<ClaimedJob> claimed_job_from_json(const Json& value);
Decoded<JobOptions> job_options_from_json(const Json& value);
Decoded<InflightJob> inflight_job_from_json(const Json& value);
Decoded<JobAck> job_ack_from_json(const Json& value);
Decoded<HeartbeatReply> heartbeat_reply_from_json(const Json& value);
Decoded<std::vector<std::string>> string_list_from_json(const Json& value);

}  // namespace kelvra_core::api

namespace kelvra_core::util::json {

template <>
struct RecordSpec<api::JobOptions> {
  using T = api::JobOptions;
  static constexpr std::string_view name = "JobOptions";
  static constexpr auto fields = std::make_tuple(field("color", &T::color, Missing::Default),
                                                 field("duplex", &T::duplex, Missing::Default),
                                                 field("paper", &T::paper, Missing::Default),
                                                 field("orientation", &T::orientation, Missing::Default));
};

template <>
struct RecordSpec<api::ClaimedJob> {
  using T = api::ClaimedJob;
  static constexpr std::string_view name = "ClaimedJob";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("claim_token", &T::claim_token), field("status", &T::status),
      field("printer_id", &T::printer_id), field("printer_system_name", &T::printer_system_name),
      field("copies", &T::copies), field("page_count", &T::page_count), field("options", &T::options),
      field("file_size", &T::file_size), field("file_sha256", &T::file_sha256),
      field("download_url", &T::download_url), field("cancel_requested", &T::cancel_requested, Missing::Default),
      field("title", &T::title, Missing::Default));
};

template <>
struct RecordSpec<api::InflightJob> {
  using T = api::InflightJob;
  static constexpr std::string_view name = "InflightJob";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("status", &T::status), field("claim_token", &T::claim_token),
                      field("os_job_id", &T::os_job_id),
                      field("cancel_requested", &T::cancel_requested, Missing::Default));
};

template <>
struct RecordSpec<api::JobAck> {
  using T = api::JobAck;
  static constexpr std::string_view name = "JobAck";
  static constexpr auto fields =
      std::make_tuple(field("status", &T::status), field("cancel_requested", &T::cancel_requested, Missing::Default));
};

template <>
struct RecordSpec<api::HeartbeatReply> {
  using T = api::HeartbeatReply;
  static constexpr std::string_view name = "HeartbeatReply";
  static constexpr auto fields =
      std::make_tuple(field("queued", &T::queued), field("cancel_job_ids", &T::cancel_job_ids, Missing::Default));
};

template <>
struct RecordSpec<api::ClaimReply> {
  using T = api::ClaimReply;
  static constexpr std::string_view name = "R";
  static constexpr auto fields = std::make_tuple(field("job", &T::job));
};

template <>
struct RecordSpec<api::JobDownloadReply> {
  using T = api::JobDownloadReply;
  static constexpr std::string_view name = "R";
  static constexpr auto fields = std::make_tuple(field("job", &T::job));
};

template <>
struct RecordSpec<api::JobStatusReply> {
  using T = api::JobStatusReply;
  static constexpr std::string_view name = "R";
  static constexpr auto fields = std::make_tuple(field("job", &T::job));
};

template <>
struct RecordSpec<api::InflightReply> {
  using T = api::InflightReply;
  static constexpr std::string_view name = "R";
  static constexpr auto fields = std::make_tuple(field("jobs", &T::jobs));
};

}  // namespace kelvra_core::util::json
