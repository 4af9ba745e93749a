/*
 * Keeps one record per job id in a JSON object file and reads that file back with strict
 * per-record checks. The Journal pairs the entries with a writer cache: the set of changed ids,
 * one rendered text per id, a reusable output buffer and a flag for a folder flush still owed.
 * Each mutator changes the entries, marks the id changed and saves straight away. journal_text
 * re-renders only the marked ids before the atomic write. Loading decodes every record, keeps a
 * copy of a damaged file and prunes old finished entries, but writes nothing itself.
 */
#include "kelvra/core/engine/journal.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/sanitize_id.hpp"
#include "kelvra/core/util/write_atomic.hpp"

namespace kelvra_core::util::json {

using kelvra_core::engine::Entry;
using kelvra_core::engine::Phase;

// Maps the JSON key os_job_id to its member; the decoder for Phase hands this spec the whole
// object, tag key included.
template <>
struct RecordSpec<Phase::Submitted> {
  static constexpr std::string_view name = "Phase::Submitted";
  static constexpr auto fields = std::make_tuple(field("os_job_id", &Phase::Submitted::os_job_id));
};

template <>
struct RecordSpec<Phase::Done> {
  static constexpr std::string_view name = "Phase::Done";
  // Neither field is marked Missing::Default, unlike detail and owed_cancel in Entry.
  static constexpr auto fields =
      std::make_tuple(field("status", &Phase::Done::status), field("reported", &Phase::Done::reported));
};

// Internally tagged: the "phase" key names the variant, the other keys are its fields.
template <>
struct Decoder<Phase> {
  static constexpr std::string_view kTag = "phase";

  // The names are in the same order as Phase::tag's indexes. They are used both to check an
  // object's tag and to list the choices in an unknown_variant error.
  static const std::vector<std::string_view>& tags() {
    static const std::vector<std::string_view> names{"claimed", "submitting", "submitted", "done"};
    return names;
  }

  // content is either the whole tagged object or, in array form, the elements after the tag. For
  // claimed and submitting, the array form must have nothing after the tag: ["claimed", 1] gives
  // content of size 1 and fails as length 2. In object form their other keys are not looked at.
  static Decoded<Phase> by_tag(std::string_view tag, const Json& content, bool content_is_rest_of_array,
                               const Context& ctx) {
    if (tag == "claimed" || tag == "submitting") {
      if (content_is_rest_of_array && !content.empty())
        return Err(invalid_length(content.size() + 1, "fewer elements in array"));
      if (tag == "claimed") return Phase{Phase::Claimed{}};
      return Phase{Phase::Submitting{}};
    }
    if (tag == "submitted") {
      auto v = decode_value<Phase::Submitted>(content, ctx);
      if (!v) return Err(std::move(v).error());
      return Phase{std::move(v).value()};
    }
    if (tag == "done") {
      auto v = decode_value<Phase::Done>(content, ctx);
      if (!v) return Err(std::move(v).error());
      return Phase{std::move(v).value()};
    }
    return Err(unknown_variant(tag, tags()));
  }

  // Accepts an object holding a "phase" key, or an array whose first element is the tag name;
  // anything else is a type error.
  static Decoded<Phase> decode(const Json& value, const Context& ctx) {
    if (value.is_object()) {
      // The tag is checked where it stands among the members; the variant's fields come after.
      std::optional<std::string_view> tag;
      std::optional<DecodeError> error;
      // Scanning stops at the first bad tag: a second "phase" key, one that is not a string, or an
      // unknown name. The callback returns false then, so ok is false only when error has been
      // set.
      bool ok = for_each_member(value, ctx, [&](const std::string& key, const Json& member) {
        if (key != kTag) return true;
        if (tag) error = duplicate_field(kTag);
        else if (!member.is_string()) error = invalid_type(member, "variant identifier");
        else if (std::ranges::find(tags(), member.get_ref<const std::string&>()) == tags().end())
          error = unknown_variant(member.get_ref<const std::string&>(), tags());
        else tag = member.get_ref<const std::string&>();
        return !error;
      });
      if (!ok) return Err(std::move(*error));
      // An object with no "phase" key at all fails here, after the whole scan.
      if (!tag) return Err(missing_field(kTag));
      return by_tag(*tag, value, false, ctx);
    }
    if (value.is_array()) {
      // An empty array has no tag to read, so it is reported as length 0.
      if (value.empty()) return Err(invalid_length(0, "internally tagged enum Phase"));
      if (!value[0].is_string()) return Err(invalid_type(value[0], "variant identifier"));
      Json rest = Json::array();
      for (size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
      // In array form the tag is not checked against tags() here; an unknown name reaches the
      // unknown_variant error at the end of by_tag.
      return by_tag(value[0].get_ref<const std::string&>(), rest, true, ctx);
    }
    return Err(invalid_type(value, "internally tagged enum Phase"));
  }
};

// Only detail and owed_cancel may be absent from a record. The key order matches what append_entry
// writes.
template <>
struct RecordSpec<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &Entry::job_id), field("claim_token", &Entry::claim_token), field("printer", &Entry::printer),
      field("phase", &Entry::phase), field("updated_at", &Entry::updated_at),
      field("detail", &Entry::detail, Missing::Default), field("owed_cancel", &Entry::owed_cancel, Missing::Default));
};

}  // namespace kelvra_core::util::json

namespace kelvra_core::engine {

namespace {

using util::json::Json;

// The dump is compact (indent -1) and leaves non-ASCII as it is. Invalid UTF-8 is replaced by
// U+FFFD instead of throwing, so a bad byte in an id cannot stop a save.
void append_string(std::string& out, std::string_view text) {
  // The same escaping as every other JSON text we write: quote, backslash, control bytes.
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes the same internally tagged shape the decoder reads, for example
// {"phase":"done","status":"x","reported":true}. Claimed and submitting carry only the tag. The
// tag itself is not escaped; it is always one of four fixed names.
void append_phase(std::string& out, const Phase& phase) {
  out += "{\"phase\":\"";
  out += phase.tag();
  out += '"';
  if (const auto* s = phase.get_if<Phase::Submitted>()) {
    out += ",\"os_job_id\":";
    append_string(out, s->os_job_id);
  } else if (const auto* d = phase.get_if<Phase::Done>()) {
    out += ",\"status\":";
    append_string(out, d->status);
    out += d->reported ? ",\"reported\":true" : ",\"reported\":false";
  }
  out += '}';
}

}  // namespace

// Any index from 3 up is reported as "done".
std::string_view Phase::tag() const {
  switch (value.index()) {
    case 0: return "claimed";
    case 1: return "submitting";
    case 2: return "submitted";
    default: return "done";
  }
}

// A system clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Each computer id gets its own file, named after the sanitized id, so journals of different ids
// in one folder stay apart.
std::filesystem::path journal_path(const std::filesystem::path& data_dir, std::string_view computer_id) {
  return data_dir / ("journal-" + util::sanitize_id(computer_id) + ".json");
}

namespace {

// One entry as the file holds it: "<id>":{...}, keys in declaration order.
void append_entry(std::string& out, const std::string& id, const Entry& e) {
  append_string(out, id);
  out += ":{\"job_id\":";
  append_string(out, e.job_id);
  out += ",\"claim_token\":";
  append_string(out, e.claim_token);
  out += ",\"printer\":";
  append_string(out, e.printer);
  out += ",\"phase\":";
  append_phase(out, e.phase);
  out += ",\"updated_at\":";
  // The time is written as a plain decimal number of seconds.
  out += std::to_string(e.updated_at);
  out += ",\"detail\":";
  // detail may be any JSON value and is written as it stands.
  out += e.detail.dump(-1, ' ', false, Json::error_handler_t::replace);
  // An empty owed cancel leaves out the key; decoding accepts that, because the field is
  // Missing::Default.
  if (e.owed_cancel) {
    out += ",\"owed_cancel\":";
    append_string(out, *e.owed_cancel);
  }
  out += '}';
}

}  // namespace

Journal::Journal(std::filesystem::path path, std::map<std::string, Entry> entries)
    : path(std::move(path)), entries_(std::move(entries)) {
  // Every loaded id starts as changed, so the first journal_text renders all of them into the
  // cache.
  for (const auto& item : entries_) writer_.changed.insert(item.first);
}

// Renders every entry from scratch in the map's id order, without touching the writer cache.
std::string journal_serialize(const std::map<std::string, Entry>& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, e] : entries) {
    if (!first) out += ',';
    first = false;
    append_entry(out, id, e);
  }
  out += '}';
  return out;
}

std::string journal_serialize(const Journal& journal) { return journal_serialize(journal.entries()); }

// Changes the cache through a const journal, because writer_ is reachable from a const Journal.
// The returned view points into writer.buffer and stays valid only until the next call.
std::string_view journal_text(const Journal& journal) {
  JournalWriter& writer = journal.writer_;
  for (const auto& id : writer.changed) {
    auto entry = journal.entries_.find(id);
    if (entry == journal.entries_.end()) {
      // An id marked changed but no longer present was removed, so its cached text is dropped and
      // it leaves the file.
      writer.texts.erase(id);
      continue;
    }
    std::string& text = writer.texts[id];
    text.clear();
    append_entry(text, id, entry->second);
  }
  // The cache now matches the entries even if the write that follows fails, so a failed save loses
  // nothing: the next save writes the whole text again.
  writer.changed.clear();
  std::string& out = writer.buffer;
  out.clear();  // keeps its capacity: the file is about the same size from one save to the next
  out += '{';
  bool first = true;
  for (const auto& item : writer.texts) {
    if (!first) out += ',';
    first = false;
    out += item.second;
  }
  out += '}';
  return out;
}

// A parse error or a root that is not an object gives a fault with no job id and no entries.
// Otherwise only the first bad record names the fault. For example, {"a":bad,"b":good} yields a
// fault on a with b kept.
JournalReading journal_read(std::string_view text) {
  JournalReading reading;
  auto document = util::json::parse_document(text);
  if (!document) {
    reading.fault = JournalFault{std::move(document).error().message, std::nullopt};
    return reading;
  }
  const Json& root = (*document)->value;
  if (!root.is_object()) {
    reading.fault = JournalFault{util::json::invalid_type(root, "a map").message, std::nullopt};
    return reading;
  }
  // ctx points into the parsed document, which must outlive every decode that uses it.
  const util::json::Context ctx{&(*document)->order};
  // A job id given twice keeps its later value, as any map read from JSON does; every record,
  // the earlier ones of a repeated id too, must be whole and unambiguous. An id with a record
  // that is not is left out whole: which of its records counts cannot be told.
  std::set<std::string> unreadable;
  util::json::for_each_member(root, ctx, [&](const std::string& id, const Json& value) {
    auto entry = util::json::decode_value<Entry>(value, ctx);
    if (!entry) {
      if (!reading.fault) reading.fault = JournalFault{std::move(entry).error().message, id};
      unreadable.insert(id);
    } else {
      reading.entries.insert_or_assign(id, std::move(entry).value());
    }
    // Returning true keeps the scan going past bad records, so every readable entry is still
    // collected.
    return true;
  });
  // Dropping ids only after the scan also removes a good record whose id had a bad one later on.
  // With "a":good,"a":bad, nothing of a is kept.
  for (const std::string& id : unreadable) reading.entries.erase(id);
  return reading;
}

// Stricter than journal_read: any fault discards even the readable entries and gives only the
// message.
util::Result<std::map<std::string, Entry>, std::string> journal_parse(std::string_view text) {
  JournalReading reading = journal_read(text);
  if (reading.fault) return util::Err(std::move(reading.fault->message));
  return std::move(reading.entries);
}

// Tries "<path>.damaged-<now>", then the same name with "-1" to "-99" added, skipping names
// already taken. Returns an empty path when nothing could be kept.
std::filesystem::path keep_damaged_journal(const std::filesystem::path& path, uint64_t now) {
  namespace fs = std::filesystem;
  const std::string stem = path.string() + ".damaged-" + std::to_string(now);
  for (int n = 0; n < 100; ++n) {
    fs::path kept = n == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    std::error_code ec;
    // symlink_status also counts a dangling link as taken, so no link is followed or overwritten.
    if (fs::exists(fs::symlink_status(kept, ec))) continue;
    // A second name for the same bytes needs no room on the disk; the next save replaces only
    // the journal's own name. Where links cannot be made, a copy (with the same private mode).
    fs::create_hard_link(path, kept, ec);
    if (!ec) return kept;
    // The name was taken between the check and the link, so the next name is tried.
    if (ec == std::errc::file_exists) continue;
    // copy_options::none makes the copy fail instead of overwriting an existing file.
    if (fs::copy_file(path, kept, fs::copy_options::none, ec) && !ec) return kept;
    if (ec == std::errc::file_exists) continue;
    std::error_code ignored;
    fs::remove(kept, ignored);  // no half copy (a full disk) that looks like the whole file
    return {};
  }
  return {};
}

void journal_prune(Journal& journal, uint64_t now) {
  // A clock earlier than the keep period makes the cutoff 0, so no entry counts as old. An entry
  // whose updated_at equals the cutoff is kept.
  const uint64_t cutoff = now > kJournalKeepSeconds ? now - kJournalKeepSeconds : 0;
  std::erase_if(journal.entries_, [&](const auto& item) {
    const auto* done = item.second.phase.template get_if<Phase::Done>();
    // An owed spooler cancel keeps its entry, however old.
    const bool old = done && done->reported && !item.second.owed_cancel && item.second.updated_at < cutoff;
    // Pruned ids are marked changed so journal_text drops their text. Pruning does not save; the
    // removal reaches the file with the next save.
    if (old) journal.writer_.changed.insert(item.first);
    return old;
  });
}

Journal journal_load(const std::filesystem::path& path, uint64_t now) {
  Journal journal{path, {}};
  std::ifstream in(path, std::ios::binary);
  // A journal that cannot be opened starts empty; nothing is logged or kept.
  if (!in) return journal;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return journal;
  JournalReading reading = journal_read(buffer.str());
  if (reading.fault) {
    // Kept before anything is written: the next save replaces the file.
    const std::filesystem::path kept = keep_damaged_journal(path, now);
    // The job id is JSON-quoted, so odd characters in it are escaped in the log line.
    const std::string where = reading.fault->job_id ? "entry " + Json(*reading.fault->job_id).dump(-1, ' ', false, Json::error_handler_t::replace) + ": " : "";
    util::log::error("kelvra_core::engine", "journal {} is damaged ({}{}); {} readable entries kept; the file is kept as {}",
                     path.string(), where, reading.fault->message, reading.entries.size(),
                     kept.empty() ? std::string("nothing (it could not be kept)") : kept.string());
  }
  // Rebuilt through the constructor so every surviving entry is marked changed and rendered on the
  // next save.
  journal = Journal{path, std::move(reading.entries)};
  journal_prune(journal, now);
  return journal;
}

Journal journal_load(const std::filesystem::path& path) { return journal_load(path, unix_now()); }

// A failed write that still owes an earlier folder flush tries the flush anyway, but the write's
// error is returned. The warning is logged only when a flush first goes missing, and the info line
// once an owed flush succeeds.
std::error_code journal_save(const Journal& journal) {
  JournalWriter& writer = journal.writer_;
  auto written = util::write_atomic_detailed(journal.path, journal_text(journal), util::FileAccess::Private);
  std::error_code folder_error;
  if (written) {
    folder_error = written->folder_not_flushed;
  } else if (writer.folder_flush_owed) {
    // No rename this time, but an earlier one may still be only in memory.
    folder_error = util::flush_folder(journal.path.parent_path());
  } else {
    return written.error();
  }
  if (folder_error && !writer.folder_flush_owed) {
    util::log::warn("kelvra_core::engine", "journal {} written, but its folder was not flushed: {}", journal.path.string(),
              folder_error.message());
  } else if (!folder_error && writer.folder_flush_owed) {
    util::log::info("kelvra_core::engine", "journal folder flushed again");
  }
  // Only this flag carries a folder flush failure to the next save.
  writer.folder_flush_owed = static_cast<bool>(folder_error);
  return written ? std::error_code() : written.error();
}

std::error_code journal_record(Journal& journal, std::string_view job_id, std::string_view claim_token,
                               std::string_view printer, Phase phase, nlohmann::json detail, uint64_t now) {
  // The whole earlier entry for this id is replaced; owed_cancel is not passed and keeps its
  // default.
  Entry entry{std::string(job_id), std::string(claim_token), std::string(printer), std::move(phase), now,
              std::move(detail)};
  journal.entries_.insert_or_assign(std::string(job_id), std::move(entry));
  journal.writer_.changed.emplace(job_id);
  // Like every mutator here, the change stays in memory even when the save fails, and that save's
  // error is returned.
  return journal_save(journal);
}

std::error_code journal_record(Journal& journal, std::string_view job_id, std::string_view claim_token,
                               std::string_view printer, Phase phase, nlohmann::json detail) {
  return journal_record(journal, job_id, claim_token, printer, std::move(phase), std::move(detail), unix_now());
}

std::error_code journal_put(Journal& journal, Entry entry) {
  std::string id = entry.job_id;
  // The key is the entry's own job_id.
  journal.writer_.changed.insert(id);
  journal.entries_.insert_or_assign(std::move(id), std::move(entry));
  return journal_save(journal);
}

std::error_code journal_mark_reported(Journal& journal, std::string_view job_id, uint64_t now) {
  if (auto it = journal.entries_.find(std::string(job_id)); it != journal.entries_.end()) {
    // An unknown id or a phase other than Done changes nothing, yet the journal is still saved.
    if (auto* done = it->second.phase.get_if<Phase::Done>()) {
      done->reported = true;
      it->second.updated_at = now;
      journal.writer_.changed.insert(it->first);
    }
  }
  return journal_save(journal);
}

std::error_code journal_mark_reported(Journal& journal, std::string_view job_id) {
  return journal_mark_reported(journal, job_id, unix_now());
}

std::error_code journal_remove(Journal& journal, std::string_view job_id) {
  // Only an id that was really erased is marked changed; the save happens either way.
  if (journal.entries_.erase(std::string(job_id)) != 0) journal.writer_.changed.emplace(job_id);
  return journal_save(journal);
}

}  // namespace kelvra_core::engine
