// The account store on real files: its format, loading, migration, tokens, update and removal.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "agent_fixture.hpp"
#include "kelvra/agent/state/account_store.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace kelvra_agent::state::testing {
namespace {

// Each fixture gets its own temporary data folder and a shared fake secret store attached to the
// store. read gives "<missing>" instead of failing, and ids loads the list without tokens.
struct StoreFixture {
  StoreFixture() {
    store.data_dir = dir.path();
    store.secrets = secrets;
  }
  std::string read(const std::string& name) const {
    auto bytes = util::read_file(dir / name);
    return bytes ? *bytes : std::string("<missing>");
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : load_accounts(dir.path())) out.push_back(r.computer_id);
    return out;
  }
  kelvra_test::TempDir dir;
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  AccountStore store;
};

// The texts of the damaged lists kept aside in the data folder, by name.
std::vector<std::string> kept_lists(const StoreFixture& f) {
  // Collects the accounts.damaged-*.json files. Sorting by path makes the order the same on every
  // run.
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("accounts.damaged-") && name.ends_with(".json")) names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> texts;
  for (const auto& path : names) {
    auto bytes = util::read_file(path);
    texts.push_back(bytes ? *bytes : std::string("<unreadable>"));
  }
  return texts;
}

TEST(AccountStore, WritesThePrettyFormatByteForByte) {
  StoreFixture f;
  // The name holds a quote and a line end, so the expected text checks JSON escaping.
  Registration a{"c-1", "Ofis \"PC\"\n", {"wss://rt", "key", "topic"}, "a@example.com", "secret-token"};
  Registration b{"c-2", "Ev", {"u", "k", "t"}, std::nullopt, "other-token"};
  // save_accounts gives an empty value on success, so ASSERT_FALSE checks that the write worked.
  ASSERT_FALSE(save_accounts(f.dir.path(), {a, b}));
  // Two-space indentation, no trailing line end, null for a missing email, and no device_token
  // member. Tokens never reach this file.
  EXPECT_EQ(f.read("accounts.json"),
            "[\n"
            "  {\n"
            "    \"computer_id\": \"c-1\",\n"
            "    \"computer_name\": \"Ofis \\\"PC\\\"\\n\",\n"
            "    \"realtime\": {\n"
            "      \"url\": \"wss://rt\",\n"
            "      \"key\": \"key\",\n"
            "      \"topic\": \"topic\"\n"
            "    },\n"
            "    \"account_email\": \"a@example.com\"\n"
            "  },\n"
            "  {\n"
            "    \"computer_id\": \"c-2\",\n"
            "    \"computer_name\": \"Ev\",\n"
            "    \"realtime\": {\n"
            "      \"url\": \"u\",\n"
            "      \"key\": \"k\",\n"
            "      \"topic\": \"t\"\n"
            "    },\n"
            "    \"account_email\": null\n"
            "  }\n"
            "]");
  ASSERT_FALSE(save_accounts(f.dir.path(), {}));
  EXPECT_EQ(f.read("accounts.json"), "[]");
  // Read back without tokens.
  ASSERT_FALSE(save_accounts(f.dir.path(), {a}));
  auto back = load_accounts(f.dir.path());
  // Tokens are not in the file, so the record read back has an empty token.
  a.device_token.clear();
  EXPECT_EQ(back, std::vector<Registration>{a});
}

// Space, tab, CR and LF may surround the list, but a form feed may not. Records may be objects or
// arrays of three or four items, with account_email optional and an unknown device_token member
// tolerated. Duplicates, missing or incomplete members, wrong types, trailing text, a non-list and
// very deep nesting are refused.
TEST(AccountStore, ReadsTheFileByItsRules) {
  const std::string rt = R"({"url":"u","key":"k","topic":"t"})";
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: unreadable
  } cases[] = {
      {"[]", 0},
      {" \t\r\n[]\n", 0},
      {R"([{"computer_id":"a","computer_name":"n","realtime":)" + rt + R"(,"account_email":null,"device_token":"x"}])", 1},
      {R"([{"computer_id":"a","computer_name":"n","realtime":)" + rt + R"(}])", 1},
      {R"([["a","n",)" + rt + R"(,"e@x"],["b","n",)" + rt + R"(]])", 2},
      {R"([{"computer_id":"a","computer_id":"b","computer_name":"n","realtime":)" + rt + R"(}])", std::nullopt},
      {R"([{"computer_name":"n","realtime":)" + rt + R"(}])", std::nullopt},
      {R"([{"computer_id":"a","computer_name":"n","realtime":{"url":"u","key":"k"}}])", std::nullopt},
      {R"([{"computer_id":1,"computer_name":"n","realtime":)" + rt + R"(}])", std::nullopt},
      {"[] x", std::nullopt},
      {"[]\f", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {std::string(100000, '['), std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_accounts_json(c.text);
    // Only the first 80 characters are printed, so the 100,000-bracket case stays readable.
    ASSERT_EQ(parsed.ok(), c.count.has_value()) << c.text.substr(0, 80);
    if (c.count) {
      EXPECT_EQ(parsed->size(), *c.count) << c.text;
    }
  }
  auto with_email = parse_accounts_json(R"([["a","n",)" + rt + R"(,"e@x"]])");
  EXPECT_EQ(with_email->at(0).account_email, "e@x");
}

// The message names the first fault in text order. In the first case the integer url inside
// realtime is met before computer_id's boolean. In the second case realtime's 5 comes before the
// duplicate id, and in the third case the duplicate comes first.
TEST(AccountStore, AnUnreadableFileIsNamedByItsFirstFaultInTheText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"([{"realtime":{"url":1},"computer_id":true}])", "invalid type: integer `1`, expected a string"},
      {R"([{"realtime":5,"computer_id":"a","computer_id":"b"}])",
       "invalid type: integer `5`, expected struct RealtimeConfig"},
      {R"([{"computer_id":"a","computer_id":"b","realtime":5}])", "duplicate field `computer_id`"},
      {R"([{"computer_id":"a","account_email":7}])", "invalid type: integer `7`, expected a string"},
      {R"([{"computer_id":"a","computer_name":"n","realtime":{"url":"u","key":"k","topic":"t"}},{"computer_id":1}])",
       "invalid type: integer `1`, expected a string"},
      {R"([{"computer_name":"n"}])", "missing field `computer_id`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accounts_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  }
}

// "[]" is a valid, empty list, so device.json is not migrated and stays in place.
TEST(AccountStore, EmptyListWinsOverTheOldFile) {
  StoreFixture f;
  write_file(f.dir / "accounts.json", "[]");
  write_file(f.dir / "device.json", R"({"computer_id":"a","computer_name":"n","realtime":{"url":"u","key":"k","topic":"t"}})");
  EXPECT_TRUE(load_accounts(f.dir.path()).empty());
  EXPECT_TRUE(f.exists("device.json"));
}

// accounts.json does not parse: it is kept aside first, then the single record from device.json is
// saved in the standard format and device.json is removed.
TEST(AccountStore, MigratesTheSingleAccountFile) {
  StoreFixture f;
  write_file(f.dir / "accounts.json", "not json");
  write_file(f.dir / "device.json",
             R"({"computer_id":"a","computer_name":"n","realtime":{"url":"u","key":"k","topic":"t"},"account_email":"e"})");
  auto list = load_accounts(f.dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].account_email, "e");
  EXPECT_FALSE(f.exists("device.json"));
  EXPECT_EQ(f.read("accounts.json"), accounts_json_text(list));
  EXPECT_EQ(kept_lists(f), std::vector<std::string>{"not json"});  // the damaged list was kept first
}

// A list that exists but does not parse is kept under a name of its own, with an error line,
// before anything is written: every reader of the list does it, so no save writes over it.
TEST(AccountStore, ADamagedListIsKeptAsideBeforeAnyWrite) {
  // A valid two-account text that each case damages in its own way.
  const std::string good = accounts_json_text({registration("a", ""), registration("b", "")});
  struct Case {
    std::string name;
    std::string text;
    std::function<void(StoreFixture&)> then;  // what reads the list and writes
  };
  const std::vector<Case> cases = {
      {"byte-order mark in front", "\xEF\xBB\xBF" + good,
       [](StoreFixture& f) { (void)load_accounts_with_tokens(f.store); }},
      {"cut short", good.substr(0, good.size() / 2),
       [](StoreFixture& f) { ASSERT_FALSE(update_account(f.store, registration("a", ""))); }},
      {"not JSON", "accounts", [](StoreFixture& f) { remove_account(f.store, "a"); }},
      {"not a list", R"({"computer_id":"a"})",
       [](StoreFixture& f) { ASSERT_FALSE(save_accounts(f.dir.path(), load_accounts(f.dir.path()))); }},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    write_file(f.dir / "accounts.json", c.text);
    // Each damaged read must log exactly one error line under the state module.
    util::log::Capture log;
    c.then(f);
    EXPECT_EQ(kept_lists(f), std::vector<std::string>{c.text}) << c.name;
    EXPECT_EQ(log.count(util::log::Level::Error, "kelvra_agent::state", "accounts.json could not be read"), 1u)
        << c.name;
  }

  // The store's start-up loading remembers where it kept the list (the window says so).
  StoreFixture f;
  // Start-up loading records the path of the kept copy in damaged_list_kept_as.
  write_file(f.dir / "accounts.json", "[");
  EXPECT_TRUE(load_accounts_with_tokens(f.store).empty());
  ASSERT_TRUE(f.store.damaged_list_kept_as);
  auto kept = util::read_file(*f.store.damaged_list_kept_as);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "[");
  // A second damaged list in the same second gets a name of its own too.
  write_file(f.dir / "accounts.json", "]");
  std::optional<std::filesystem::path> second;
  // load_accounts reports the kept path through its optional out-parameter. A second copy in the
  // same second still gets a different name.
  EXPECT_TRUE(load_accounts(f.dir.path(), &second).empty());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *f.store.damaged_list_kept_as);
  EXPECT_EQ(kept_lists(f).size(), 2u);

  // A readable list is left where it is.
  StoreFixture fine;
  write_file(fine.dir / "accounts.json", good);
  std::optional<std::filesystem::path> none;
  EXPECT_EQ(load_accounts(fine.dir.path(), &none).size(), 2u);
  // A readable list leaves the out-parameter empty and keeps no copy.
  EXPECT_FALSE(none);
  EXPECT_TRUE(kept_lists(fine).empty());
}

TEST(AccountStore, MigrationThatCannotSaveKeepsTheOldFile) {
  StoreFixture f;
  // accounts.json cannot be replaced while a folder of that name holds a file.
  std::filesystem::create_directories(f.dir / "accounts.json");
  write_file(f.dir / "accounts.json" / "keep", "x");
  write_file(f.dir / "device.json", R"(["a","n",{"url":"u","key":"k","topic":"t"}])");
  EXPECT_EQ(load_accounts(f.dir.path()).size(), 1u);
  EXPECT_TRUE(f.exists("device.json"));
}

// The secret store wins and its value is taken untrimmed. Next comes the account's own token file,
// trimmed. The old shared .device_token is used only when no account file exists, so a blank
// account file gives "" even when an old token is present. Unreadable or blank tokens give "", and
// the account is kept either way.
TEST(AccountStore, StartUpFindsEachAccountsToken) {
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> setup;
    std::vector<std::string> tokens;  // of the loaded accounts, in order ("" where none was found)
  } cases[] = {
      {"token file trimmed", [](StoreFixture& f) { write_file(device_token_path(f.dir.path(), "a"), "  abc \n"); },
       {"abc"}},
      {"keychain as stored", [](StoreFixture& f) { f.secrets->items["a"] = " abc "; }, {" abc "}},
      {"keychain before file",
       [](StoreFixture& f) {
         f.secrets->items["a"] = "new";
         write_file(device_token_path(f.dir.path(), "a"), "old");
       },
       {"new"}},
      {"blank file, old token ignored",
       [](StoreFixture& f) {
         write_file(device_token_path(f.dir.path(), "a"), " \n");
         write_file(f.dir / ".device_token", "old");
       },
       {""}},
      {"old single token", [](StoreFixture& f) { write_file(f.dir / ".device_token", "\told\n"); }, {"old"}},
      {"file not UTF-8", [](StoreFixture& f) { write_file(device_token_path(f.dir.path(), "a"), "\xff\xfe"); }, {""}},
      {"old single token blank", [](StoreFixture& f) { write_file(f.dir / ".device_token", " \n"); }, {""}},
      {"nothing", [](StoreFixture&) {}, {""}},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    ASSERT_FALSE(save_accounts(f.dir.path(), {registration("a", "")}));
    c.setup(f);
    std::vector<std::string> tokens;
    for (const auto& r : load_accounts_with_tokens(f.store)) tokens.push_back(r.device_token);
    EXPECT_EQ(tokens, c.tokens) << c.name;
    EXPECT_EQ(f.ids(), std::vector<std::string>{"a"}) << c.name;  // never deleted
    // Where the token was looked for is noted for the account's error line.
    if (c.tokens == std::vector<std::string>{""}) {
      EXPECT_NE(token_origin(f.store, "a").find(device_token_path(f.dir.path(), "a").string()), std::string::npos)
          << c.name << ": " << token_origin(f.store, "a");
    }
  }
}

// With two accounts the shared old token is ignored for both. A per-account file for b then gives
// b its token.
TEST(AccountStore, TheOldSingleTokenServesOnlyASingleAccount) {
  StoreFixture f;
  ASSERT_FALSE(save_accounts(f.dir.path(), {registration("a", ""), registration("b", "")}));
  write_file(f.dir / ".device_token", "old");
  auto tokens = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : load_accounts_with_tokens(f.store)) out.emplace_back(r.computer_id, r.device_token);
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(tokens(), (Pairs{{"a", ""}, {"b", ""}}));
  write_file(device_token_path(f.dir.path(), "b"), "tb");
  EXPECT_EQ(tokens(), (Pairs{{"a", ""}, {"b", "tb"}}));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(AccountStore, UpdateReplacesTheMatchingRecordOnly) {
  StoreFixture f;
  ASSERT_FALSE(save_accounts(f.dir.path(), {registration("a", ""), registration("b", "")}));
  auto renamed = registration("b", "tok-b", "b@x");
  renamed.computer_name = "Renamed";
  // The record with the same id is replaced in place and order is kept; its token is not written
  // into accounts.json.
  ASSERT_FALSE(update_account(f.store, renamed));
  auto list = load_accounts(f.dir.path());
  EXPECT_EQ(list[1].computer_name, "Renamed");
  EXPECT_EQ(list[0].computer_name, "PC a");
  EXPECT_EQ(f.read("accounts.json").find("tok-b"), std::string::npos);

  const std::string before = f.read("accounts.json");
  // An unknown id is not an error and leaves the file byte for byte as before.
  ASSERT_FALSE(update_account(f.store, registration("zzz", "")));
  EXPECT_EQ(f.read("accounts.json"), before);
}

TEST(AccountStore, RemoveDropsTokensAndTheRecord) {
  StoreFixture f;
  ASSERT_FALSE(save_accounts(f.dir.path(), {registration("a", ""), registration("b", "")}));
  f.secrets->items["a"] = "ta";
  write_file(device_token_path(f.dir.path(), "a"), "ta");
  // Removal deletes the secret item, the token file and the record. An unknown id changes nothing.
  remove_account(f.store, "a");
  EXPECT_EQ(f.ids(), std::vector<std::string>{"b"});
  EXPECT_FALSE(f.secrets->items.contains("a"));
  EXPECT_FALSE(std::filesystem::exists(device_token_path(f.dir.path(), "a")));

  const std::string before = f.read("accounts.json");
  remove_account(f.store, "unknown");
  EXPECT_EQ(f.read("accounts.json"), before);

  // Removing the last account deletes accounts.json itself and the old shared token file.
  write_file(f.dir / ".device_token", "old");
  remove_account(f.store, "b");
  EXPECT_FALSE(f.exists("accounts.json"));
  EXPECT_FALSE(f.exists(".device_token"));
}

// With the list unreadable, removal writes nothing: the folder stays and device.json is not
// migrated away.
TEST(AccountStore, RemoveLeavesAnUnreadableStoreAlone) {
  StoreFixture f;
  std::filesystem::create_directories(f.dir / "accounts.json");
  write_file(f.dir / "device.json", R"(["a","n",{"url":"u","key":"k","topic":"t"}])");
  remove_account(f.store, "a");
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "accounts.json"));
  EXPECT_TRUE(f.exists("device.json"));
}

TEST(AccountStore, TokenFileNamesKeepOnlySafeCharacters) {
  const std::filesystem::path d = "/data";
  // Only letters, digits and '-' are kept. "A-9_x" becomes "A-9x", and "../.." leaves an empty
  // suffix, so the path cannot leave the data folder.
  EXPECT_EQ(device_token_path(d, "A-9_x"), d / ".device_token-A-9x");
  EXPECT_EQ(device_token_path(d, "a.b/c"), d / ".device_token-abc");
  EXPECT_EQ(device_token_path(d, "../.."), d / ".device_token-");
}

}  // namespace
}  // namespace kelvra_agent::state::testing
