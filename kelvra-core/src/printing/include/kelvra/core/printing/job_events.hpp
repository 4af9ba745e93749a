#pragma once
// The spooler's job events: one subscription to the state changes of every job on the
// computer, read by asking for the events numbered from a given one on. Blocking, like
// PrintBackend: callers run it on their blocking pool. Failures come back as values.
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvra/core/printing/print_backend.hpp"

namespace kelvra_core::printing {

struct JobEvent {
  std::int32_t sequence = 0;           // the spooler's number of the event in its subscription
  std::optional<std::int32_t> job_id;  // the spooler job it is about
  bool printing = false;               // the job was being printed when the event was made
  friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

struct JobEventBatch {
  std::vector<JobEvent> events;    // in the spooler's order
  bool subscription_lost = false;  // the spooler no longer knows the subscription (restarted, expired)
  friend bool operator==(const JobEventBatch&, const JobEventBatch&) = default;
};

class JobEventFeed {
 public:
  virtual ~JobEventFeed() = default;
  // A new subscription to the job events of every queue; its id.
  virtual PrintResult<std::int32_t> subscribe() = 0;
  // The events of the subscription numbered `from` and later that the spooler still holds.
  // Answers at once, whether or not there are any.
  virtual PrintResult<JobEventBatch> events_since(std::int32_t subscription, std::int32_t from) = 0;
};

}  // namespace kelvra_core::printing
