// Agent-API reply bodies and the Session text through the request path's reading and every
// record decoder: none may crash, hang or hand out a partial record.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "kelvra/core/api/job_records.hpp"
#include "kelvra/core/api/pairing_records.hpp"
#include "kelvra/core/api/request_path.hpp"

namespace {

using namespace kelvra_core::api;

template <class T>
void decode_as(const Answer& answer) {
  auto result = decode_answer<T>(answer);
  if (!result) {
    const auto* http = result.error().template get_if<ApiError::Http>();
    if (!http || http->status != answer.status || !http->code.starts_with("decode: ") || !http->body.is_null()) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: the status (200 + byte, so both success and error statuses occur).
  std::uint16_t status = static_cast<std::uint16_t>(200 + data[0] * 2);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto value = parse_reply_body(body);
  auto ruled = apply_status_rules(status, value, (data[0] & 1) != 0);
  if (!ruled) {
    std::ostringstream out;
    out << ruled.error() << ruled.error().to_string();
    return 0;
  }
  const Answer& answer = *ruled;
  decode_as<nlohmann::json>(answer);
  decode_as<ClaimReply>(answer);
  decode_as<JobDownloadReply>(answer);
  decode_as<JobStatusReply>(answer);
  decode_as<InflightReply>(answer);
  decode_as<HeartbeatReply>(answer);
  decode_as<PairingSession>(answer);
  decode_as<PairingStart>(answer);
  decode_as<PairingResult>(answer);
  decode_as<PairingPoll>(answer);
  decode_as<SessionInfo>(answer);
  decode_as<Release>(answer);
  (void)session_from_text(body);
  return 0;
}
