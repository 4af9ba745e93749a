#pragma once
// The account's job journal: every job the engine owns, with the step it has reached, kept
// in one private file that is rewritten whole after every change. After a crash the engine
// reads it to know which jobs may already be in the spooler and which final reports the
// service has not accepted yet.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kelvra/core/util/one_of.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_core::engine {

// The step a journalled job has reached. Written as an object whose first key is "phase".
struct PhaseCases {
  // Claimed; the document is being fetched or checked. Nothing is in the spooler.
  struct Claimed {
    bool operator==(const Claimed&) const = default;
  };
  // Being handed to the spooler: whether it took the job is unknown.
  struct Submitting {
    bool operator==(const Submitting&) const = default;
  };
  // The spooler accepted the job under `os_job_id`.
  struct Submitted {
    std::string os_job_id;
    bool operator==(const Submitted&) const = default;
  };
  // A final status was decided; `reported` once the service accepted or refused it for good.
  struct Done {
    std::string status;
    bool reported = false;
    bool operator==(const Done&) const = default;
  };
};

struct Phase : PhaseCases,
    util::OneOf<PhaseCases::Claimed, PhaseCases::Submitting, PhaseCases::Submitted,
                PhaseCases::Done> {
  using OneOf::OneOf;
  Phase() : OneOf(Claimed{}) {}

  // "claimed", "submitting", "submitted" or "done".
  std::string_view tag() const;
};

struct Entry {
  std::string job_id;
  std::string claim_token;
  std::string printer;  // empty when the job names no printer
  Phase phase;
  uint64_t updated_at = 0;  // Unix seconds of the last change
  nlohmann::json detail;    // the phase's detail object; null when the file had none
  // The spooler job id of a cancel that the spooler has not answered yet (a job given up while
  // the spooler was away). Written only while owed, so other entries keep their bytes.
  std::optional<std::string> owed_cancel = std::nullopt;

  bool operator==(const Entry&) const = default;
};

// What a journal keeps between its saves so that one save costs about the same however many
// entries the file holds: each entry's text, the ids of the entries changed since their text was
// made (the journal's own functions are the only writers of its entries and name each entry they
// change), the buffer the file is written from, and whether the folder still owes a flush.
struct JournalWriter {
  std::map<std::string, std::string, std::less<>> texts;  // "<id>":{...}, by job id
  std::set<std::string, std::less<>> changed;             // new, changed or removed since their text
  std::string buffer;
  bool folder_flush_owed = false;
};

class Journal {
 public:
  Journal() = default;
  Journal(std::filesystem::path path, std::map<std::string, Entry> entries = {});

  // Byte order of the job ids. Changed only by the journal functions below.
  const std::map<std::string, Entry>& entries() const { return entries_; }

  std::filesystem::path path;

 private:
  // Every entry that changes is named in the writer's `changed` in the same step.
  std::map<std::string, Entry> entries_;
  // Not part of the journal's content; changed by the saves (under the same lock as the rest).
  mutable JournalWriter writer_;

  friend std::string_view journal_text(const Journal& journal);
  friend Journal journal_load(const std::filesystem::path& path, uint64_t now);
  friend void journal_prune(Journal& journal, uint64_t now);
  friend std::error_code journal_save(const Journal& journal);
  friend std::error_code journal_record(Journal& journal, std::string_view job_id, std::string_view claim_token,
                                        std::string_view printer, Phase phase, nlohmann::json detail, uint64_t now);
  friend std::error_code journal_put(Journal& journal, Entry entry);
  friend std::error_code journal_mark_reported(Journal& journal, std::string_view job_id, uint64_t now);
  friend std::error_code journal_remove(Journal& journal, std::string_view job_id);
};

// Done entries that were reported stay this long, then go at the next load.
inline constexpr uint64_t kJournalKeepSeconds = 604'800;

// Seconds since 1970 by the system clock; 0 before that.
uint64_t unix_now();

// <data_dir>/journal-<sanitized computer id>.json
std::filesystem::path journal_path(const std::filesystem::path& data_dir, std::string_view computer_id);

// The file's exact bytes for these entries: compact JSON, fixed key order. Serialises every
// entry afresh.
std::string journal_serialize(const std::map<std::string, Entry>& entries);
std::string journal_serialize(const Journal& journal);

// The same bytes, from the journal's writer: only entries changed since the last call are
// serialised again, into a buffer that is reused. Valid until the journal's next save or call.
std::string_view journal_text(const Journal& journal);

// Parses a journal file's text strictly; the reader's message on any fault, which names the
// first wrong member in the order of the text.
util::Result<std::map<std::string, Entry>, std::string> journal_parse(std::string_view text);

// What is wrong with a journal's text: the reader's message, and the entry it is in, if any.
struct JournalFault {
  std::string message;
  std::optional<std::string> job_id;
};

// A journal's text as far as it can be read without guessing: when the text is a JSON object,
// every entry that reads whole (an id with any record that does not is left out); otherwise
// nothing. The first fault, if any, as journal_parse gives it.
struct JournalReading {
  std::map<std::string, Entry> entries;
  std::optional<JournalFault> fault;
};
JournalReading journal_read(std::string_view text);

// Keeps a damaged journal file beside it, as "<file>.damaged-<now>" (or with "-1", "-2"... when
// that name is taken): a second link to it, or a copy. The name it was kept under; empty when
// it could not be kept.
std::filesystem::path keep_damaged_journal(const std::filesystem::path& path, uint64_t now);

// Reads and prunes the journal at `path`. Never fails: a missing file is an empty journal. A
// damaged one is logged as an error and kept beside it (keep_damaged_journal) before anything
// is written; its readable entries (journal_read) are the journal, which the next save writes.
Journal journal_load(const std::filesystem::path& path, uint64_t now);
Journal journal_load(const std::filesystem::path& path);

// Removes Done entries that were reported and last changed before now minus seven days.
void journal_prune(Journal& journal, uint64_t now);

// Rewrites the file (0600) through a temporary file. The entries in memory stay as they
// are whatever the outcome. Once the file is renamed the save has succeeded: a folder that
// could not be flushed afterwards is logged and flushed again at the next save.
std::error_code journal_save(const Journal& journal);

// Inserts or wholly replaces the job's entry, then saves.
std::error_code journal_record(Journal& journal, std::string_view job_id, std::string_view claim_token,
                               std::string_view printer, Phase phase, nlohmann::json detail, uint64_t now);
std::error_code journal_record(Journal& journal, std::string_view job_id, std::string_view claim_token,
                               std::string_view printer, Phase phase, nlohmann::json detail);

// Inserts or wholly replaces the entry under its job id, as given, then saves.
std::error_code journal_put(Journal& journal, Entry entry);

// Marks a Done entry reported (other entries are left as they are), then saves in any case.
std::error_code journal_mark_reported(Journal& journal, std::string_view job_id, uint64_t now);
std::error_code journal_mark_reported(Journal& journal, std::string_view job_id);

// Removes the job's entry if there is one, then saves in any case.
std::error_code journal_remove(Journal& journal, std::string_view job_id);

}  // namespace kelvra_core::engine
