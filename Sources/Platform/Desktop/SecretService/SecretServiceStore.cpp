#include "SecretServiceStore.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace sayloom::platform {

namespace {

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The caller names the call and the account; the text never holds a secret.
[[noreturn]] void fail(SecretStoreError::Code code, const std::string& detail) { throw SecretStoreError(code, detail); }

// Failures to reach the bus or the service come as D-Bus, I/O or spawn errors
// (no session bus, no provider to activate); anything else is the service's
// own refusal.
[[noreturn]] void fail(GError* raw) {
    ErrorPtr error(raw);
    std::string detail = error && error->message ? error->message : "unknown error";
    bool unreachable =
        error && (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR ||
                  (error->domain == G_DBUS_ERROR &&
                   (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NO_SERVER ||
                    error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
                    error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
                    error->code == G_DBUS_ERROR_DISCONNECTED)));
    fail(unreachable ? SecretStoreError::Code::unavailable : SecretStoreError::Code::failed, detail);
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::make(std::string service) {
    return std::make_shared<SecretServiceStore>(std::move(service));
}

SecretServiceStore::SecretServiceStore(std::string service) : service_(std::move(service)) {}

namespace {

// Items carry the service and the account; libsecret adds the schema's name.
SecretSchema makeSchema(const std::string& service) {
    SecretSchema schema{};
    schema.name = service.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

// Whether the service holds an item for `account` that is locked. A lookup
// of a locked item asks the user to unlock it, and when the prompt is
// dismissed it gives neither a secret nor an error: only this search, which
// opens nothing and so prompts for nothing, tells that apart from no item.
bool hasLockedItem(const SecretSchema& schema, const std::string& service, const std::string& account) {
    GHashTable* attributes =
        secret_attributes_build(&schema, "service", service.c_str(), "account", account.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) fail(error);
    bool locked = false;
    for (GList* item = items; item; item = item->next)
        locked = locked || secret_item_get_locked(SECRET_ITEM(item->data));
    g_list_free_full(items, g_object_unref);
    return locked;
}

}  // namespace

std::optional<std::string> SecretServiceStore::read(const std::string& account) {
    const SecretSchema schema = makeSchema(service_);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
        &schema, nullptr, &error, "service", service_.c_str(), "account", account.c_str(), nullptr));
    if (error) fail(error);
    if (!value) {
        if (hasLockedItem(schema, service_, account))
            fail(SecretStoreError::Code::locked, "its unlock prompt was dismissed");
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

void SecretServiceStore::write(const std::string& account, std::string_view secret) {
    const SecretSchema schema = makeSchema(service_);
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = "Sayloom: " + account;
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &error, "service", service_.c_str(), "account", account.c_str(), nullptr);
    if (error) fail(error);
    if (!ok) fail(SecretStoreError::Code::failed, "the secret was not stored");
}

void SecretServiceStore::remove(const std::string& account) {
    const SecretSchema schema = makeSchema(service_);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(&schema, nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) fail(error);
}

}  // namespace sayloom::platform
