#pragma once
// The stored accounts of this computer: accounts.json in the data folder (without tokens),
// each account's device token in the Secret Service or, failing that, in a token file that
// only its owner can read. Also the migration of the older single-account files.
//
// Every load-change-save of accounts.json and every token write or delete runs under the
// store's `lock`, so that a pairing finishing while another account is removed cannot undo
// the other's change. The one nesting with the locks of `Shared`: the store lock, then
// `view` (never the other way round).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvra/agent/platform/secret_store.hpp"
#include "kelvra/core/api/realtime_config.hpp"
#include "kelvra/core/util/json_decode.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::state {

// The service under which device tokens are kept in the Secret Service.
inline constexpr std::string_view kSecretService = "com.dorvanek.kelvra.agent";

// One stored account. `device_token` is held in memory only and never written to the file.
struct Registration {
  std::string computer_id;
  std::string computer_name;
  kelvra_core::api::RealtimeConfig realtime;
  std::optional<std::string> account_email;
  std::string device_token;
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct AccountStore {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
  // Tokens are written to and deleted from the Secret Service (set at set-up).
  bool use_keychain = true;
  // The Secret Service items of kSecretService; null when there is none.
  std::shared_ptr<platform::SecretStore> secrets;
  // Serialises every load-change-save of accounts.json and every token write or delete.
  std::mutex lock;
  // Where each account's device token was read from or written to, for messages about a
  // damaged one. A lock of its own: the engine tasks read it and never wait for `lock`.
  std::mutex origins_mutex;
  std::map<std::string, std::string, std::less<>> token_origins;
  // Where the start-up loading kept a damaged accounts.json (under `lock`).
  std::optional<std::filesystem::path> damaged_list_kept_as;
};

// Notes where the device token of `computer_id` lives (a file's path, or the Secret Service item).
void note_token_origin(AccountStore& store, std::string_view computer_id, std::string origin);
// What note_token_origin noted, else "the pairing answer".
std::string token_origin(AccountStore& store, std::string_view computer_id);
// The origin text of the Secret Service item of `computer_id`.
std::string secret_item_origin(std::string_view computer_id);

// The pretty form of accounts.json (two-space indent, no line end at the end; "[]" when empty).
std::string accounts_json_text(const std::vector<Registration>& accounts);

// Reads the text of accounts.json: an array of records (object or array form), nothing but
// JSON white space after it, no record key given twice.
kelvra_core::util::json::Decoded<std::vector<Registration>> parse_accounts_json(std::string_view text);

// accounts.json, else the migrated device.json, else nothing. Never fails; tokens are empty.
// An accounts.json that exists but does not parse is first kept aside (set_aside_damaged_list)
// so that no later save writes over it; `kept_aside` then gets its new path.
std::vector<Registration> load_accounts(const std::filesystem::path& data_dir,
                                        std::optional<std::filesystem::path>* kept_aside = nullptr);

// Moves a damaged accounts.json to the first free name accounts.damaged-<UTC time>[-n].json in
// the data folder, with an error line; its new path, or nothing when it could not be moved.
std::optional<std::filesystem::path> set_aside_damaged_list(const std::filesystem::path& data_dir,
                                                            std::string_view why);

std::error_code save_accounts(const std::filesystem::path& data_dir, const std::vector<Registration>& accounts);

// Replaces the first stored record with the same computer_id (token not stored). Takes no
// lock: callers hold the store lock. Nothing is written when no record matches.
std::error_code update_account_locked(const std::filesystem::path& data_dir, const Registration& account);

// update_account_locked under the store lock.
std::error_code update_account(AccountStore& store, const Registration& account);

// Token (Secret Service item and token file) and stored record go; failures are ignored.
// An accounts.json that exists but cannot be read is left alone. Takes the store lock.
void remove_account(AccountStore& store, std::string_view computer_id);
// The same, for callers that hold the store lock.
void remove_account_locked(AccountStore& store, std::string_view computer_id);

// data_dir/".device_token-<id>" with every character but ASCII letters, digits and '-' removed.
std::filesystem::path device_token_path(const std::filesystem::path& data_dir, std::string_view computer_id);

// The start-up loading: every stored account, in file order, each with its token; an empty
// token where none was found (noted by note_token_origin: where it was looked for).
std::vector<Registration> load_accounts_with_tokens(AccountStore& store);

}  // namespace kelvra_agent::state

template <>
struct kelvra_core::util::json::RecordSpec<kelvra_agent::state::Registration> {
  using T = kelvra_agent::state::Registration;
  static constexpr std::string_view name = "Registration";
  static constexpr auto fields =
      std::make_tuple(field("computer_id", &T::computer_id), field("computer_name", &T::computer_name),
                      field("realtime", &T::realtime), field("account_email", &T::account_email, Missing::Default));
};
