#include "SecretServiceStore.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "Base/Log.hpp"

namespace sayloom::platform {

namespace {

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Throws the failure of one call (`what` names the call and the account,
// never the secret), logged when the service itself refused: a missing
// service fails every call alike, and the caller says once what that means.
[[noreturn]] void fail(const std::string& what, SecretStoreError::Code code, const std::string& detail) {
    SecretStoreError error(code, detail);
    if (code == SecretStoreError::Code::failed)
        log(LogLevel::error, "Secret Service: could not " + what + ": " + error.description());
    throw error;
}

// Failures to reach the bus or the service come as D-Bus, I/O or spawn errors
// (no session bus, no provider to activate); anything else is the service's
// own refusal.
[[noreturn]] void fail(const std::string& what, GError* raw) {
    ErrorPtr error(raw);
    std::string detail = error && error->message ? error->message : "unknown error";
    bool unreachable =
        error && (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR ||
                  (error->domain == G_DBUS_ERROR &&
                   (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NO_SERVER ||
                    error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
                    error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
                    error->code == G_DBUS_ERROR_DISCONNECTED)));
    fail(what, unreachable ? SecretStoreError::Code::unavailable : SecretStoreError::Code::failed, detail);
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

}  // namespace

std::optional<std::string> SecretServiceStore::read(const std::string& account) {
    const SecretSchema schema = makeSchema(service_);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
        &schema, nullptr, &error, "service", service_.c_str(), "account", account.c_str(), nullptr));
    if (error) fail("read " + account, error);
    if (!value) return std::nullopt;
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
    if (error) fail("save " + account, error);
    if (!ok) fail("save " + account, SecretStoreError::Code::failed, "the secret was not stored");
}

void SecretServiceStore::remove(const std::string& account) {
    const SecretSchema schema = makeSchema(service_);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(&schema, nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) fail("remove " + account, error);
}

}  // namespace sayloom::platform
