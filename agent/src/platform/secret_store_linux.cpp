// Secrets in the Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// (service, account), like a generic password of the macOS keychain.
#include <libsecret/secret.h>

#include <mutex>

#include "kelvra/agent/platform/secret_store.hpp"

namespace kelvra_agent::platform {

namespace {

using kelvra_core::util::Err;
using kelvra_core::util::Result;
using kelvra_core::util::Status;
using kelvra_core::util::Unit;

// Items are matched by the two attributes alone, not by the schema name, so that an item
// stored by another tool with the same service and account is found as well.
const SecretSchema* item_schema() {
  static const SecretSchema* schema =
      secret_schema_new("com.dorvanek.kelvra.agent.Secret", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// Attribute values travel as D-Bus strings: valid UTF-8 without NUL bytes.
bool valid_attribute(std::string_view value) {
  return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

std::string take_message(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

// Runs one asynchronous libsecret call to its end on a main context of its own. The call is
// cancelled when the service has not answered within `limit` (a locked keyring may wait for
// a password prompt that nobody answers), so no call blocks its thread for longer.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()), limit_(limit) {
    g_main_context_push_thread_default(context_);
  }
  ~BoundedCall() {
    if (result_ != nullptr) g_object_unref(result_);
    // GDBus hands back its per-call resources through idle callbacks on this context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  static void on_done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Waits for the call started with on_done and `this`; the result goes to a finish function.
  GAsyncResult* wait() {
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit_.count()));
    g_source_set_callback(timer, &BoundedCall::on_limit, this, nullptr);
    g_source_attach(timer, context_);
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return result_;
  }

  // The error text, saying so when the call was cut off by the time limit.
  std::string error_text(GError* error) const {
    if (timed_out_) {
      g_error_free(error);
      return "the Secret Service did not answer within " + std::to_string(limit_.count()) + " ms";
    }
    return take_message(error);
  }

 private:
  static gboolean on_limit(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::milliseconds limit_;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

// libsecret shares one connection to the service per process; one call at a time keeps its
// state simple and costs nothing at the rate secrets are used.
std::mutex g_calls;

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  Result<std::string, std::string> read(std::string_view account) override {
    const std::string name(account);
    if (!valid_attribute(service_) || !valid_attribute(name)) return Err(std::string("invalid account name"));
    std::lock_guard lock(g_calls);
    BoundedCall call(limit_);
    secret_password_lookup(item_schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                           service_.c_str(), "account", name.c_str(), nullptr);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(call.wait(), &error);
    if (error != nullptr) return Err(call.error_text(error));
    if (value == nullptr) return Err(std::string("no such item"));
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    std::string secret(bytes, size);
    secret_value_unref(value);
    return secret;
  }

  Status<std::string> write(std::string_view account, std::string_view secret) override {
    const std::string name(account);
    if (!valid_attribute(service_) || !valid_attribute(name)) return Err(std::string("invalid account name"));
    const std::string label = service_ + " " + name;
    std::lock_guard lock(g_calls);
    BoundedCall call(limit_);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    secret_password_store_binary(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, call.cancellable(),
                                 &BoundedCall::on_done, &call, "service", service_.c_str(), "account", name.c_str(),
                                 nullptr);
    secret_value_unref(value);
    GError* error = nullptr;
    if (!secret_password_store_finish(call.wait(), &error)) return Err(call.error_text(error));
    return Unit{};
  }

  Status<std::string> remove(std::string_view account) override {
    const std::string name(account);
    if (!valid_attribute(service_) || !valid_attribute(name)) return Err(std::string("invalid account name"));
    std::lock_guard lock(g_calls);
    BoundedCall call(limit_);
    secret_password_clear(item_schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                          service_.c_str(), "account", name.c_str(), nullptr);
    GError* error = nullptr;
    if (secret_password_clear_finish(call.wait(), &error)) return Unit{};
    if (error != nullptr) return Err(call.error_text(error));
    return Err(std::string("no such item"));
  }

 private:
  const std::string service_;
  const std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service, std::chrono::milliseconds answer_limit) {
  return std::make_shared<SecretServiceStore>(std::move(service), answer_limit);
}

}  // namespace kelvra_agent::platform
