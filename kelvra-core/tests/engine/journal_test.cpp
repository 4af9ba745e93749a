/*
 * Tests the on-disk job journal, a JSON object that maps each job id to one entry (claim token,
 * printer, phase, timestamp, detail and an optional owed cancel). Most tests build a Journal over
 * a file in a per-test temporary folder and change it through journal_record, journal_put,
 * journal_mark_reported or journal_remove, which save the whole file. They then compare the file
 * byte for byte with expected text or reload it through journal_load. Other tests pin what loading
 * accepts, what damaged text yields, the damaged-copy naming, pruning against a given clock, and
 * the retry of a failed folder flush.
 */
#include "kelvra/core/engine/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "log_capture.hpp"
#include "kelvra/core/util/write_atomic.hpp"

namespace kelvra_core::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed clock for loads and prunes, far enough past zero that the keep window fits below it;
// damaged copies are also named with it.
constexpr uint64_t kNow = 1'800'000'000;

// Reads in binary mode so the bytes compare exactly, with no newline translation.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and writes exactly the given bytes, so a test can lay down any text, including invalid
// UTF-8 or a byte-order mark.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives each test its own folder, named from the process id and the test name, so that runs and
// tests never share journal, temporary or damaged-copy files.
class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kelvra-journal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and name left behind before the folder
    // is made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Derived names depend on this one: the temporary file is "journal-abc.tmp" and damaged copies
    // are "journal-abc.json.damaged-<now>".
    path_ = dir_ / "journal-abc.json";
  }
  // Gives the owner full rights back first so the folder can be removed even after a test narrowed
  // them; the error_code overloads keep teardown from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path path_;
};

// Each id is reduced to ASCII letters, digits and dashes. For example, "çağ rı_é-9" loses ç, ğ,
// the space, ı, the underscore and é, which leaves "ar-9". "../../x" loses its dots and slashes,
// so it still names a file directly inside /data. An id with nothing left still gives
// "journal-.json".
TEST(JournalPath, KeepsOnlyAsciiLettersDigitsAndDash) {
  struct Case {
    std::string id, name;
  } cases[] = {
      {"Mac-01", "journal-Mac-01.json"},
      {"çağ rı_é-9", "journal-ar-9.json"},
      {"../../x", "journal-x.json"},
      {"é_ .", "journal-.json"},
  };
  // The id is streamed after the assertion so that a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(journal_path("/data", c.id), fs::path("/data") / c.name) << c.id;
}

// journal_save returns an error code that is false on success, and a journal with no entries is
// written as the two bytes "{}".
TEST_F(JournalFile, EmptyJournalIsAnEmptyObject) {
  Journal j{path_, {}};
  ASSERT_FALSE(journal_save(j));
  EXPECT_EQ(read_all(path_), "{}");
}

// Pins the exact serialisation. Entries are sorted by id ("a" < "ab" < "b" < "c"), whatever the
// order they were recorded in. Members come in the fixed order job_id, claim_token, printer,
// phase, updated_at, detail. Detail keys come out sorted. Quotes, backslashes and newlines are
// escaped, and non-ASCII text is written raw. The largest uint64 timestamp is accepted, and
// mark_reported then replaces it with 9 while setting reported to true.
TEST_F(JournalFile, WritesEveryPhaseByteForByteInIdOrder) {
  Journal j{path_, {}};
  ASSERT_FALSE(journal_record(j, "b", "tok-b", "HP_1", Phase::Claimed{}, json::object(), 5));
  ASSERT_FALSE(journal_record(j, "a", "tok-a", "", Phase::Submitting{}, json::object(), 6));
  ASSERT_FALSE(journal_record(j, "c", "t", "P", Phase::Submitted{"P-17"}, json::object(), 7));
  ASSERT_FALSE(journal_record(j, "ab", "t\"q\\", "Ü\n", Phase::Done{"failed", false},
                              json{{"error_message", "Dosya geçerli bir PDF değil."}, {"error_code", "file_invalid"}},
                              18446744073709551615ull));
  ASSERT_FALSE(journal_mark_reported(j, "ab", 9));
  EXPECT_EQ(read_all(path_),
            R"({"a":{"job_id":"a","claim_token":"tok-a","printer":"","phase":{"phase":"submitting"},"updated_at":6,"detail":{}},)"
            R"("ab":{"job_id":"ab","claim_token":"t\"q\\","printer":"Ü\n","phase":{"phase":"done","status":"failed","reported":true},"updated_at":9,"detail":{"error_code":"file_invalid","error_message":"Dosya geçerli bir PDF değil."}},)"
            R"("b":{"job_id":"b","claim_token":"tok-b","printer":"HP_1","phase":{"phase":"claimed"},"updated_at":5,"detail":{}},)"
            R"("c":{"job_id":"c","claim_token":"t","printer":"P","phase":{"phase":"submitted","os_job_id":"P-17"},"updated_at":7,"detail":{}}})");
}

// The writer keeps each entry's text between saves and makes it again only for the entries the
// journal's functions changed; after every way they change one, its bytes must be those of
// serialising the whole journal afresh.
TEST(JournalText, MatchesAFreshSerialisationAfterEveryKindOfChange) {
  // Built directly from entries, one of them with a null detail, so the first step checks text
  // that no record call produced. Its folder does not exist, so every save fails.
  Journal j{"/unused/journal-x.json",
            {{"k", Entry{"k", "t", "P", Phase::Done{"completed", true}, 1, json::object()}},
             {"n", Entry{"n", "t", "P", Phase::Done{"failed", false}, 1, nullptr}}}};
  // Each record's file write fails (no such folder); the entries change all the same.
  auto record = [](Journal& j, const char* id, std::string claim_token, Phase phase, json detail, uint64_t now) {
    (void)journal_record(j, id, std::move(claim_token), "P", std::move(phase), std::move(detail), now);
  };
  // The steps share one journal and change it cumulatively. Each step leaves the cached text, read
  // through journal_text, to be compared with a full journal_serialize of the same state.
  struct Step {
    const char* what;
    std::function<void(Journal&)> change;
  } steps[] = {
      {"entries given at construction", [](Journal&) {}},
      {"unicode, escapes, null detail",
       [&](Journal& j) {
         // A new id that sorts after the ASCII ones, with a token holding a quote, a backslash and
         // two control bytes, and a null detail.
         record(j, "é-1", std::string("t\"\\\x01\x7f", 5), Phase::Claimed{}, nullptr, 1);
       }},
      {"invalid UTF-8 is replaced", [&](Journal& j) { record(j, "z", "\xff\xfe", Phase::Submitting{}, json::object(), 2); }},
      {"finished entry with a detail",
       [&](Journal& j) {
         // A detail whose keys are given out of order, and the largest uint64 timestamp.
         record(j, "m", "t", Phase::Done{"failed", false},
                json{{"error_code", "file_invalid"}, {"error_message", "Dosya geçerli bir PDF değil."}},
                18446744073709551615ull);
       }},
      {"entry inserted before the others",
       [&](Journal& j) { record(j, "a", "t", Phase::Submitted{"P-1"}, json::object(), 3); }},
      {"phase replaced", [&](Journal& j) { record(j, "a", "t", Phase::Done{"completed", false}, json::object(), 3); }},
      {"marked reported", [](Journal& j) { (void)journal_mark_reported(j, "m", 4); }},
      {"marked reported, given at construction", [](Journal& j) { (void)journal_mark_reported(j, "n", 4); }},
      {"mark on an entry not done", [](Journal& j) { (void)journal_mark_reported(j, "z", 5); }},
      {"token replaced", [&](Journal& j) { record(j, "z", "new", Phase::Submitting{}, json::object(), 2); }},
      {"detail number", [&](Journal& j) { record(j, "a", "t", Phase::Claimed{}, json{{"pages", 1}}, 3); }},
      // Equal to JSON's own ==, yet written differently.
      {"detail integer becomes float", [&](Journal& j) { record(j, "a", "t", Phase::Claimed{}, json{{"pages", 1.0}}, 3); }},
      {"detail zero becomes minus zero",
       [&](Journal& j) {
         // Rendering the text here caches the 0.0 form. The next record, equal under JSON's ==,
         // must still be written again as -0.0.
         record(j, "a", "t", Phase::Claimed{}, json{{"pages", 0.0}}, 3);
         (void)journal_text(j);
         // Same key and value under ==, differing only in sign, so a writer that compares values
         // instead of tracking changes would keep the stale text.
         record(j, "a", "t", Phase::Claimed{}, json{{"pages", -0.0}}, 3);
       }},
      {"entry replaced whole", [&](Journal& j) { record(j, "é-1", "t2", Phase::Claimed{}, {}, 5); }},
      {"spooler cancel owed",
       [](Journal& j) {
         (void)journal_put(j, Entry{"m", "t", "P", Phase::Done{"uncertain", true}, 5, json::object(), "17"});
       }},
      {"spooler cancel answered",
       [](Journal& j) { (void)journal_put(j, Entry{"m", "t", "P", Phase::Done{"uncertain", true}, 5, json::object()}); }},
      {"old reported entries pruned", [](Journal& j) { journal_prune(j, 2 + kJournalKeepSeconds); }},
      {"entry in the middle removed", [](Journal& j) { (void)journal_remove(j, "m"); }},
      {"unknown entry removed", [](Journal& j) { (void)journal_remove(j, "m"); }},
      {"last entry removed", [](Journal& j) { (void)journal_remove(j, "é-1"); }},
      {"removed and recorded again before the next text",
       [&](Journal& j) {
         (void)journal_remove(j, "a");
         // Removed and recorded again before any text is made: the cached text must follow the new
         // entry, not the removed one.
         record(j, "a", "t3", Phase::Claimed{}, json::object(), 6);
       }},
      {"all removed",
       [](Journal& j) {
         // Removes each id still present, so the final text must be the empty object.
         for (const char* id : {"a", "n", "z"}) (void)journal_remove(j, id);
       }},
  };
  // SCOPED_TRACE tags any failure with the step that caused it, since the steps share one journal.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(j);
    // Compares the cached text after the step's change with a fresh serialisation of the same
    // entries.
    EXPECT_EQ(journal_text(j), journal_serialize(j));
  }
  // After every removal the cached text is back to an empty object.
  EXPECT_EQ(journal_text(j), "{}");
}

// A loaded journal's writer starts from the entries that loading kept.
TEST_F(JournalFile, LoadedJournalWritesWhatItLoadedAndPruned) {
  Journal j{path_, {}};
  // A reported done entry stamped at time 1, far outside the keep window at kNow, so loading drops
  // it.
  ASSERT_FALSE(journal_record(j, "old", "t", "", Phase::Done{"completed", true}, json::object(), 1));
  ASSERT_FALSE(journal_record(j, "new", "t", "", Phase::Claimed{}, json::object(), kNow));
  // Loading prunes "old" and keeps "new", so the loaded journal holds one entry.
  Journal loaded = journal_load(path_, kNow);
  ASSERT_EQ(loaded.entries().size(), 1u);
  EXPECT_EQ(journal_text(loaded), journal_serialize(loaded));
  // The save triggered here writes only what was loaded, so "old" leaves the file with this save
  // and not with the load.
  ASSERT_FALSE(journal_mark_reported(loaded, "new", kNow));
  EXPECT_EQ(read_all(path_), journal_serialize(loaded));
}

// A journal written by an earlier version loads and is written back byte for byte.
TEST_F(JournalFile, ExistingFileIsWrittenBackUnchanged) {
  const std::string existing =
      R"({"a":{"job_id":"a","claim_token":"tok-a","printer":"","phase":{"phase":"submitting"},"updated_at":6,"detail":{}},)"
      R"("ab":{"job_id":"ab","claim_token":"t\"q\\","printer":"Ü\n","phase":{"phase":"done","status":"failed","reported":true},"updated_at":1799999999,"detail":{"error_code":"file_invalid","error_message":"Dosya geçerli bir PDF değil."}},)"
      R"("b":{"job_id":"b","claim_token":"tok-b","printer":"HP_1","phase":{"phase":"claimed"},"updated_at":5,"detail":null},)"
      R"("c":{"job_id":"c","claim_token":"\u0001\t","printer":"P","phase":{"phase":"submitted","os_job_id":"P-17"},"updated_at":7,"detail":{"pages":[1,2.5,null]}}})";
  write_all(path_, existing);
  Journal j = journal_load(path_, kNow);
  ASSERT_EQ(j.entries().size(), 4u);
  ASSERT_FALSE(journal_save(j));
  EXPECT_EQ(read_all(path_), existing);
  // An unknown id changes no entry but still saves; the file must stay identical.
  ASSERT_FALSE(journal_mark_reported(j, "zz", kNow));  // a change elsewhere leaves the rest alone
  EXPECT_EQ(read_all(path_), existing);
}

// The folder flush after the rename, replaced for one test.
struct FailingFolderFlush {
  // Static so that the plain function pointer handed to the swap can reach the counters.
  static inline int calls = 0;
  static inline bool failing = true;
  static std::error_code flush(const fs::path&) {
    ++calls;
    return failing ? std::make_error_code(std::errc::io_error) : std::error_code();
  }
  // Installs the stub and resets both counters, so each test starts at zero calls and failing.
  FailingFolderFlush() : previous(util::replace_folder_flush_for_tests(&flush)) {
    calls = 0;
    failing = true;
  }
  ~FailingFolderFlush() { util::replace_folder_flush_for_tests(previous); }
  util::FolderFlush previous;
};

// Once renamed, the journal holds the change: a folder that could not be flushed afterwards is
// no failed save. The flush is owed and tried again with the next save, even one whose own
// write fails.
TEST_F(JournalFile, UnflushedFolderIsLoggedOnceAndFlushedAgainWithTheNextSave) {
  // Walks a failing flush through three saves: both failures are logged once, the owed flush is
  // retried even when the write itself fails, and every save flushes.
  FailingFolderFlush stub;
  util::log::Capture logs;
  Journal j{path_, {}};
  EXPECT_FALSE(journal_record(j, "a", "t", "", Phase::Submitting{}, json::object(), 1));
  EXPECT_FALSE(journal_record(j, "b", "t", "", Phase::Claimed{}, json::object(), 2));
  // The renames took effect even though the flushes failed, so both entries load and neither
  // record call reported an error.
  EXPECT_EQ(journal_load(path_, kNow).entries().size(), 2u);
  // One flush per save: two records make two calls.
  EXPECT_EQ(FailingFolderFlush::calls, 2);
  // Two failed flushes still give a single warning.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine", "not flushed"), 1u);

  // The next write cannot even start (a folder where its temporary file goes): the owed
  // flush is tried all the same.
  FailingFolderFlush::failing = false;
  // A directory at the temporary file's path makes the next write fail before it starts.
  fs::create_directories(dir_ / "journal-abc.tmp" / "blocker");
  // The save fails, yet the flush owed from earlier runs and succeeds (third call), which logs
  // "flushed again".
  EXPECT_TRUE(journal_remove(j, "a"));
  EXPECT_EQ(FailingFolderFlush::calls, 3);
  EXPECT_EQ(logs.count(util::log::Level::Info, "kelvra_core::engine", "flushed again"), 1u);

  fs::remove_all(dir_ / "journal-abc.tmp");
  // "a" already left memory with the failed save above. Removing it again still saves, and this
  // time the save succeeds.
  EXPECT_FALSE(journal_remove(j, "a"));
  EXPECT_EQ(FailingFolderFlush::calls, 4);  // every write flushes its folder
  // Still a single warning across the whole test.
  EXPECT_EQ(logs.count(util::log::Level::Warn, "kelvra_core::engine"), 1u);
  EXPECT_EQ(journal_load(path_, kNow).entries().count("a"), 0u);
}

TEST_F(JournalFile, ControlCharactersAreEscaped) {
  Journal j{path_, {}};
  // An explicit length so the string holds exactly these three bytes.
  ASSERT_FALSE(journal_record(j, "x", std::string("\x01\t\x7f", 3), "", Phase::Claimed{}, json::object(), 1));
  EXPECT_EQ(read_all(path_),
            "{\"x\":{\"job_id\":\"x\",\"claim_token\":\"\\u0001\\t\x7f\",\"printer\":\"\",\"phase\":{\"phase\":"
            "\"claimed\"},\"updated_at\":1,\"detail\":{}}}");
}

// A save followed by a load gives back equal entries and the same path, including a non-object
// detail key set and an unreported done phase.
TEST_F(JournalFile, RoundTripsThroughLoad) {
  Journal j{path_, {}};
  ASSERT_FALSE(journal_record(j, "j1", "t1", "P", Phase::Submitted{"P-3"}, json::object(), kNow));
  ASSERT_FALSE(journal_record(j, "j2", "t2", "", Phase::Done{"uncertain", false},
                              json{{"error_code", "agent_interrupted"}}, kNow));
  Journal loaded = journal_load(path_, kNow);
  EXPECT_EQ(loaded.path, path_);
  EXPECT_EQ(loaded.entries(), j.entries());
}

// An owed spooler cancel travels with its entry; an entry without one has no such key.
TEST_F(JournalFile, AnOwedCancelIsWrittenOnlyWhileOwedAndLoadsBack) {
  // owed_cancel is written as the last member, after detail, only while it is set.
  Journal j{path_, {}};
  Entry owing{"a", "t", "P", Phase::Done{"uncertain", false}, 5, json{{"error_code", "os_job_lost"}}, "17"};
  ASSERT_FALSE(journal_put(j, owing));
  ASSERT_FALSE(journal_record(j, "b", "t", "P", Phase::Claimed{}, json::object(), 6));
  EXPECT_EQ(read_all(path_),
            R"({"a":{"job_id":"a","claim_token":"t","printer":"P","phase":{"phase":"done","status":"uncertain","reported":false},"updated_at":5,"detail":{"error_code":"os_job_lost"},"owed_cancel":"17"},)"
            R"("b":{"job_id":"b","claim_token":"t","printer":"P","phase":{"phase":"claimed"},"updated_at":6,"detail":{}}})");
  // The owed cancel loads back, so a restart still owes it.
  EXPECT_EQ(journal_load(path_, kNow).entries(), j.entries());

  // Once the optional is cleared, the entry's bytes have no owed_cancel key at all.
  owing.owed_cancel.reset();  // answered: the entry's bytes are what they were without it
  ASSERT_FALSE(journal_put(j, owing));
  EXPECT_EQ(read_all(path_),
            R"({"a":{"job_id":"a","claim_token":"t","printer":"P","phase":{"phase":"done","status":"uncertain","reported":false},"updated_at":5,"detail":{"error_code":"os_job_lost"}},)"
            R"("b":{"job_id":"b","claim_token":"t","printer":"P","phase":{"phase":"claimed"},"updated_at":6,"detail":{}}})");
  EXPECT_FALSE(journal_load(path_, kNow).entries().at("a").owed_cancel);
}

// The new journal is expected with mode 0600 even though a leftover temporary has 0666, and no
// temporary may remain after the rename.
TEST_F(JournalFile, FileAndTemporaryAreOwnerOnly) {
  // A temporary file left behind with wide bits must not widen the new journal.
  write_all(dir_ / "journal-abc.tmp", "junk");
  ::chmod((dir_ / "journal-abc.tmp").c_str(), 0666);
  Journal j{path_, {}};
  ASSERT_FALSE(journal_record(j, "j", "secret", "", Phase::Claimed{}, json::object(), 1));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "journal-abc.tmp"));
}

// Loading tolerates surrounding whitespace, members in any order and unknown keys ("extra", "x").
// It also reads an entry given as an array in field order (job_id, claim_token, printer, phase,
// updated_at, optional detail) and a phase given as an array of its tag and fields. A missing
// detail loads as null.
TEST_F(JournalFile, AcceptsWhitespaceArraysAnyKeyOrderAndUnknownKeys) {
  write_all(path_,
            " \t\r\n{\"j1\": {\"detail\": {\"k\": 1}, \"extra\": [1], \"updated_at\": 5, \"phase\": "
            "{\"reported\": false, \"status\": \"completed\", \"phase\": \"done\", \"x\": null},"
            " \"printer\": \"P\", \"claim_token\": \"t\", \"job_id\": \"j1\"},"
            " \"j2\": [\"j2\", \"t2\", \"\", [\"submitted\", \"77\"], 9, null],"
            " \"j3\": [\"j3\", \"t3\", \"Q\", {\"phase\": \"claimed\"}, 10],"
            " \"j4\": {\"job_id\": \"j4\", \"claim_token\": \"t4\", \"printer\": \"\", \"phase\": [\"done\", \"failed\", true], \"updated_at\": 1800000000}"
            "}\n ");
  // j4 is a reported done entry stamped exactly kNow, so pruning keeps it and all four load.
  Journal j = journal_load(path_, kNow);
  ASSERT_EQ(j.entries().size(), 4u);
  EXPECT_EQ(j.entries().at("j1").phase, (Phase{Phase::Done{"completed", false}}));
  EXPECT_EQ(j.entries().at("j1").detail, (json{{"k", 1}}));
  EXPECT_EQ(j.entries().at("j2").phase, (Phase{Phase::Submitted{"77"}}));
  EXPECT_EQ(j.entries().at("j2").updated_at, 9u);
  EXPECT_TRUE(j.entries().at("j3").detail.is_null());
  EXPECT_EQ(j.entries().at("j3").printer, "Q");
  EXPECT_EQ(j.entries().at("j4").phase, (Phase{Phase::Done{"failed", true}}));
  EXPECT_TRUE(j.entries().at("j4").detail.is_null());
}

// Each case must load as empty, and the next save must then replace the damaged file with a
// readable one.
TEST_F(JournalFile, AnyFaultLoadsEmptyAndIsReplacedAtTheNextSave) {
  const std::string entry =
      R"({"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":1,"detail":{}})";
  // A missing file loads as empty without any error.
  ASSERT_EQ(journal_load(path_, kNow).entries().size(), 0u);  // missing file
  write_all(path_, "{\"j\":" + entry + "}");
  // Checks the good form before the cases, so that the cases fail only by their damage.
  ASSERT_EQ(journal_load(path_, kNow).entries().size(), 1u) << "the good form must load";

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"only blanks", "  \n"},
      {"truncated", ("{\"j\":" + entry).substr(0, 40)},
      {"trailing bytes", "{\"j\":" + entry + "}x"},
      {"second value", "{\"j\":" + entry + "}{}"},
      {"not an object", "[]"},
      {"entry not an object", R"({"j":"x"})"},
      {"repeated entry key",
       R"({"j":{"job_id":"j","job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":1}})"},
      {"repeated phase tag",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed","phase":"claimed"},"updated_at":1}})"},
      {"repeated variant field",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"submitted","os_job_id":"1","os_job_id":"2"},"updated_at":1}})"},
      {"unknown phase",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"printing"},"updated_at":1}})"},
      {"capitalised tag",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"Done","status":"x","reported":true},"updated_at":1}})"},
      {"phase as string", R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":"claimed","updated_at":1}})"},
      {"phase without tag", R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{},"updated_at":1}})"},
      {"submitted without id",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"submitted"},"updated_at":1}})"},
      {"done without reported",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"done","status":"x"},"updated_at":1}})"},
      {"reported as string",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"done","status":"x","reported":"true"},"updated_at":1}})"},
      {"missing updated_at", R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"}}})"},
      {"missing claim_token", R"({"j":{"job_id":"j","printer":"","phase":{"phase":"claimed"},"updated_at":1}})"},
      {"negative time", R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":-1}})"},
      {"fractional time",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":1.5}})"},
      {"time above u64",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":18446744073709551616}})"},
      {"printer as number", R"({"j":{"job_id":"j","claim_token":"t","printer":3,"phase":{"phase":"claimed"},"updated_at":1}})"},
      {"short array", R"({"j":["j","t",""]})"},
      {"long array", R"({"j":["j","t","",{"phase":"claimed"},1,{},7]})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"j\":" + entry + "}"},
      {"detail nested 100,000 deep",
       R"({"j":{"job_id":"j","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":1,"detail":)" +
           std::string(100'000, '[') + std::string(100'000, ']') + "}}"},
      {"invalid utf-8", "{\"j\":{\"job_id\":\"\xff\",\"claim_token\":\"t\",\"printer\":\"\",\"phase\":{\"phase\":\"claimed\"},\"updated_at\":1}}"},
  };
  // Each case's one entry is the damaged part, so nothing of it can be kept. Record then saves the
  // new entry over the damaged file, and reloading finds exactly that entry.
  for (const auto& c : cases) {
    // Nothing of these files can be read (their one entry is the damaged part).
    std::string text = c.text;
    write_all(path_, text);
    Journal j = journal_load(path_, kNow);
    EXPECT_TRUE(j.entries().empty()) << c.what;
    ASSERT_FALSE(journal_record(j, "new", "t", "", Phase::Claimed{}, json::object(), 3)) << c.what;
    EXPECT_EQ(journal_load(path_, kNow).entries().size(), 1u) << c.what;
  }
}

// A damaged file keeps its readable entries, is copied beside the journal as
// "<name>.damaged-<now>" with owner read/write, and is reported in one error naming the journal,
// the fault and the copy.
TEST_F(JournalFile, ADamagedFileIsLoggedAndKeptBeforeAnythingIsWrittenWithItsReadableEntries) {
  // Builds a well-formed submitted entry for the given id and token.
  auto entry = [](const std::string& id, const std::string& token) {
    return R"({"job_id":")" + id + R"(","claim_token":")" + token +
           R"(","printer":"","phase":{"phase":"submitted","os_job_id":"7"},"updated_at":1,"detail":{}})";
  };
  // Lacks claim_token, so this entry alone is unreadable.
  const std::string bad = R"({"job_id":"b","printer":"","phase":{"phase":"claimed"},"updated_at":1})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> kept_ids;
    std::string where;  // the damaged entry, when the fault is in one
  } cases[] = {
      {"cut short", ("{\"a\":" + entry("a", "t")).substr(0, 50), {}, ""},
      {"one bad entry among good ones", "{\"a\":" + entry("a", "t") + ",\"b\":" + bad + ",\"c\":" + entry("c", "t") + "}",
       {"a", "c"}, "entry \"b\": "},
      {"a repeated id with one bad record", "{\"a\":" + bad + ",\"a\":" + entry("a", "t") + ",\"c\":" + entry("c", "t") + "}",
       {"c"}, "entry \"a\": "},
      {"trailing bytes", "{\"a\":" + entry("a", "t") + "}x", {}, ""},
      {"not an object", "[1]", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts in an empty folder so the copy names begin again without a suffix.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_all(path_, c.text);
    // The damaged journal is owner read/write only, and its copy is expected to carry the same
    // permissions.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    util::log::Capture logs;
    Journal j = journal_load(path_, kNow);

    std::vector<std::string> ids;
    for (const auto& [id, e] : j.entries()) ids.push_back(id);
    // With a repeated id whose first record is bad, that id is dropped even though a later record
    // of it reads, and only "c" is kept.
    EXPECT_EQ(ids, c.kept_ids);
    const fs::path kept = dir_ / ("journal-abc.json.damaged-" + std::to_string(kNow));
    ASSERT_EQ(read_all(kept), c.text);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto events = logs.events();
    ASSERT_EQ(logs.count(util::log::Level::Error, "kelvra_core::engine"), 1u);
    const std::string& line = events.back().message;
    EXPECT_NE(line.find(path_.string()), std::string::npos) << line;
    // What is wrong: the reader's message, after the entry it is in.
    EXPECT_NE(line.find(c.where + journal_parse(c.text).error()), std::string::npos) << line;
    EXPECT_NE(line.find(kept.string()), std::string::npos) << line;

    // The next save writes the readable entries; the kept file stays as it was.
    ASSERT_FALSE(journal_record(j, "new", "t", "", Phase::Claimed{}, json::object(), 3));
    // Saving over the damaged journal leaves the copy untouched.
    EXPECT_EQ(read_all(kept), c.text);
    EXPECT_EQ(journal_load(path_, kNow).entries().size(), c.kept_ids.size() + 1);

    // Damaged again in the same second: kept under a name of its own.
    write_all(path_, c.text);
    (void)journal_load(path_, kNow);
    // A second damage at the same kNow may not overwrite the first copy, so it is kept under the
    // name with "-1" appended.
    EXPECT_EQ(read_all(fs::path(kept.string() + "-1")), c.text);
    EXPECT_EQ(read_all(kept), c.text);
  }
}

// Neither a missing file nor "{}" logs an error or leaves a copy: the folder ends holding only the
// journal.
TEST_F(JournalFile, AReadableOrMissingFileIsNeitherLoggedNorKept) {
  util::log::Capture logs;
  (void)journal_load(path_, kNow);
  write_all(path_, "{}");
  (void)journal_load(path_, kNow);
  EXPECT_EQ(logs.count(util::log::Level::Error, "kelvra_core::engine"), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// journal_parse reports only the first fault met in text order.
TEST(JournalParse, TheFirstFaultInTheTextIsTheMessage) {
  // The entries and their members are read in the order of the text; a missing member counts
  // only after the last one.
  const std::string good = R"({"job_id":"g","claim_token":"t","printer":"","phase":{"phase":"claimed"},"updated_at":1})";
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"j":{"updated_at":-1,"job_id":5}})", "invalid value: integer `-1`, expected u64"},
      {R"({"j":{"printer":"","phase":{"phase":"claimed"},"claim_token":false}})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"j":{"phase":{"status":1,"reported":"x","phase":"done"}}})", "invalid type: integer `1`, expected a string"},
      {R"({"j":{"phase":{"phase":"x","phase":"claimed"}}})",
       "unknown variant `x`, expected one of `claimed`, `submitting`, `submitted`, `done`"},
      {R"({"j":{"phase":{"phase":"claimed","phase":"x"}}})", "duplicate field `phase`"},
      {R"({"j":{"phase":{"reported":true,"status":"s"},"job_id":1}})", "missing field `phase`"},
      {R"({"j":{"claim_token":1,"job_id":"j","job_id":"k"}})", "invalid type: integer `1`, expected a string"},
      {R"({"b":{"job_id":1},"a":{"updated_at":-1}})", "invalid type: integer `1`, expected a string"},
      {R"({"j":{"job_id":1},"j":)" + good + "}", "invalid type: integer `1`, expected a string"},
      {R"({"j":)" + good + R"(,"k":{"job_id":"k"}})", "missing field `claim_token`"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto entries = journal_parse(c.text);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error(), c.message) << c.text;
  }
}

// Unlike a repeated member inside one entry, a repeated job id at the top level is accepted, and
// the later entry replaces the earlier.
TEST_F(JournalFile, ARepeatedJobIdKeepsTheLaterEntry) {
  write_all(path_,
            R"({"j":{"job_id":"j","claim_token":"a","printer":"","phase":{"phase":"claimed"},"updated_at":1},)"
            R"("j":{"job_id":"j","claim_token":"b","printer":"","phase":{"phase":"claimed"},"updated_at":2}})");
  Journal j = journal_load(path_, kNow);
  ASSERT_EQ(j.entries().size(), 1u);
  EXPECT_EQ(j.entries().at("j").claim_token, "b");
}

// Pruning at load drops only done entries that are reported and older than the keep window. An
// entry stamped exactly at the edge stays, and one second older goes. Unreported and unfinished
// entries stay at any age.
TEST_F(JournalFile, PrunesOnlyReportedDoneEntriesOlderThanSevenDays) {
  Journal j{path_, {}};
  const uint64_t edge = kNow - kJournalKeepSeconds;
  ASSERT_FALSE(journal_record(j, "kept-edge", "t", "", Phase::Done{"completed", true}, json::object(), edge));
  ASSERT_FALSE(journal_record(j, "dropped", "t", "", Phase::Done{"completed", true}, json::object(), edge - 1));
  ASSERT_FALSE(journal_record(j, "unreported", "t", "", Phase::Done{"failed", false}, json::object(), 0));
  ASSERT_FALSE(journal_record(j, "old-submitted", "t", "", Phase::Submitted{"1"}, json::object(), 0));
  const std::string before = read_all(path_);

  Journal loaded = journal_load(path_, kNow);
  std::vector<std::string> ids;
  for (const auto& [id, e] : loaded.entries()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kept-edge", "old-submitted", "unreported"}));
  // Loading prunes only in memory: the file is not rewritten.
  EXPECT_EQ(read_all(path_), before) << "pruning is written only by the next save";

  // A clock before the first week of 1970 prunes nothing.
  EXPECT_EQ(journal_load(path_, 100).entries().size(), 4u);
}

TEST_F(JournalFile, RecordReplacesTheWholeEntry) {
  Journal j{path_, {}};
  // Detail and a reported flag that the next record must not carry over.
  ASSERT_FALSE(journal_record(j, "j", "t", "P", Phase::Done{"failed", true}, json{{"error_code", "x"}}, 5));
  ASSERT_FALSE(journal_record(j, "j", "t2", "Q", Phase::Claimed{}, json::object(), 6));
  // The second record replaces every field, including the phase, the detail and the reported flag.
  EXPECT_EQ(j.entries().at("j"), (Entry{"j", "t2", "Q", Phase::Claimed{}, 6, json::object()}));
}

// mark_reported changes only done entries and saves even when it changes nothing. remove also
// saves for an unknown id.
TEST_F(JournalFile, MarkReportedOnlyTouchesDoneEntriesAndAlwaysSaves) {
  Journal j{path_, {}};
  ASSERT_FALSE(journal_record(j, "c", "t", "", Phase::Claimed{}, json::object(), 5));
  ASSERT_FALSE(journal_record(j, "d", "t", "", Phase::Done{"completed", false}, json::object(), 5));
  const std::string before = read_all(path_);

  // The file is deleted so that each following call's save can be seen recreating it.
  fs::remove(path_);
  ASSERT_FALSE(journal_mark_reported(j, "unknown", 9));
  EXPECT_EQ(read_all(path_), before) << "an unknown id still rewrites the file, unchanged";
  ASSERT_FALSE(journal_mark_reported(j, "c", 9));
  // A claimed entry is left as it was: its time does not move to 9.
  EXPECT_EQ(j.entries().at("c").updated_at, 5u);
  ASSERT_FALSE(journal_mark_reported(j, "d", 9));
  EXPECT_EQ(j.entries().at("d").phase, (Phase{Phase::Done{"completed", true}}));
  // A done entry gets reported set and its time moved to the call's clock.
  EXPECT_EQ(j.entries().at("d").updated_at, 9u);

  fs::remove(path_);
  ASSERT_FALSE(journal_remove(j, "nope"));
  EXPECT_TRUE(fs::exists(path_));
  ASSERT_FALSE(journal_remove(j, "d"));
  EXPECT_EQ(journal_load(path_, kNow).entries().count("d"), 0u);
}

// A directory at the journal's path makes the final rename fail. Each call then returns an error
// but keeps its change in memory, and later changes still apply.
TEST_F(JournalFile, FailedSaveKeepsTheChangeInMemory) {
  // A folder in the journal's place makes the final rename fail, for root too.
  fs::create_directories(path_ / "blocker");
  Journal j{path_, {}};
  auto ec = journal_record(j, "b", "t", "", Phase::Submitting{}, json::object(), 2);
  EXPECT_TRUE(ec);
  EXPECT_EQ(j.entries().count("b"), 1u);
  EXPECT_TRUE(journal_mark_reported(j, "b", 3));
  EXPECT_TRUE(journal_remove(j, "b"));
  EXPECT_EQ(j.entries().count("b"), 0u);
}

// A journal whose folder does not exist: the save fails, and the recorded entry stays in memory.
TEST_F(JournalFile, SaveIntoMissingFolderFails) {
  Journal j{dir_ / "missing" / "journal-x.json", {}};
  EXPECT_TRUE(journal_record(j, "a", "t", "", Phase::Claimed{}, json::object(), 1));
  EXPECT_EQ(j.entries().size(), 1u);
}

}  // namespace
}  // namespace kelvra_core::engine
