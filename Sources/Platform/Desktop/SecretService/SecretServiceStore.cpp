#include "SecretServiceStore.hpp"

// libsecret's headers before anything of Qt's: GLib names members "signals",
// which Qt defines as a macro.
#include <libsecret/secret.h>

#include <set>
#include <utility>

#include "Base/DispatchQueue.hpp"
#include "Desktop/QtMainQueue.hpp"

namespace sayloom::platform {

struct SecretServiceStore::Shared {
    explicit Shared(std::string name) : service(std::move(name)) {
        // Items carry the service and the account; libsecret adds the
        // schema's name.
        schema.name = service.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    ~Shared() { g_object_unref(cancellable); }

    const std::string service;
    SecretSchema schema{};
    // Replaced by a new one each time the calls running are given up.
    GCancellable* cancellable = g_cancellable_new();
    int running = 0;
};

namespace {

using Shared = SecretServiceStore::Shared;

// One asynchronous call, from the request to its answer; each answer is
// dropped unheard once its call was given up.
template <typename Done>
struct Call {
    Call(std::shared_ptr<Shared> owner, Done whenDone)
        : shared(std::move(owner)),
          cancellable(G_CANCELLABLE(g_object_ref(shared->cancellable))),
          done(std::move(whenDone)) {
        ++shared->running;
    }
    ~Call() {
        --shared->running;
        g_object_unref(cancellable);
        for (auto* item : items) g_object_unref(item);
        if (attributes) g_hash_table_unref(attributes);
        if (value) secret_value_unref(value);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool givenUp() const { return g_cancellable_is_cancelled(cancellable); }

    std::shared_ptr<Shared> shared;
    GCancellable* cancellable;
    Done done;
    // What libsecret reads while the call runs, kept until it ends.
    GHashTable* attributes = nullptr;
    SecretValue* value = nullptr;
    std::string label;
    // A removal: the accounts asked for, and the items still to delete.
    std::set<std::string> accounts;
    std::vector<SecretItem*> items;
    std::size_t next = 0;
};

using ReadCall = Call<SecretStore::ReadDone>;
using ChangeCall = Call<SecretStore::ChangeDone>;

// Failures to reach the bus or the service come as D-Bus, I/O or spawn errors
// (no session bus, no provider to activate, a service that went away); a
// locked item as libsecret's own error; anything else is the service's
// refusal. The text never holds a secret.
SecretStoreError errorOf(GError* raw) {
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
    const std::string detail = error->message ? error->message : "unknown error";
    const bool unreachable =
        error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR ||
        (error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NO_SERVER ||
          error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
          error->code == G_DBUS_ERROR_DISCONNECTED));
    if (unreachable) {
        // libsecret keeps its connection to the service it first found; one
        // that went away is looked up again at the next call.
        secret_service_disconnect();
        return {SecretStoreError::Code::unavailable, detail};
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return {SecretStoreError::Code::locked, detail};
    return {SecretStoreError::Code::failed, detail};
}

std::string accountOf(SecretItem* item) {
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
    std::string text = account ? account : "";
    g_hash_table_unref(attributes);
    return text;
}

SecretSearchFlags searchFlags(SecretStore::Prompt prompt, int more) {
    return static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | more |
                                          (prompt == SecretStore::Prompt::allowed ? SECRET_SEARCH_UNLOCK : 0));
}

void forEachItem(GList* items, const std::function<void(SecretItem*)>& visit) {
    for (GList* item = items; item; item = item->next) visit(SECRET_ITEM(item->data));
    g_list_free_full(items, g_object_unref);
}

// Whether an answer goes on: not when its call was given up (dropped unheard)
// or failed (told to the caller).
template <typename Answered>
bool goesOn(Answered& call, GError* error) {
    if (call.givenUp()) {
        if (error) g_error_free(error);
        return false;
    }
    if (error) {
        call.done(errorOf(error));
        return false;
    }
    return true;
}

// The items a search found, or nothing when it does not go on.
template <typename Answered>
std::optional<GList*> searchAnswer(Answered& call, GAsyncResult* result) {
    GError* error = nullptr;
    GList* items = secret_service_search_finish(nullptr, result, &error);
    if (goesOn(call, error)) return items;
    g_list_free_full(items, g_object_unref);
    return std::nullopt;
}

void onRead(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
    const auto items = searchAnswer(*call, result);
    if (!items) return;
    SecretStore::Contents contents;
    forEachItem(*items, [&](SecretItem* item) {
        const auto account = accountOf(item);
        SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        if (!value) {
            contents.locked.insert(account);
            return;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        contents.secrets.emplace(account, std::string(bytes, length));
        secret_value_unref(value);
    });
    // Of two items for one account, the one that opened counts.
    for (const auto& [account, secret] : contents.secrets) contents.locked.erase(account);
    call->done(std::move(contents));
}

void onStored(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    const gboolean stored = secret_service_store_finish(nullptr, result, &error);
    if (!goesOn(*call, error)) return;
    if (!stored) return call->done(SecretStoreError(SecretStoreError::Code::failed, "the secret was not stored"));
    call->done(std::nullopt);
}

void deleteNext(std::unique_ptr<ChangeCall> call);

void onDeleted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    secret_item_delete_finish(SECRET_ITEM(source), result, &error);
    if (!goesOn(*call, error)) return;
    deleteNext(std::move(call));
}

void deleteNext(std::unique_ptr<ChangeCall> call) {
    if (call->next == call->items.size()) return call->done(std::nullopt);
    SecretItem* item = call->items[call->next++];
    GCancellable* cancellable = call->cancellable;
    secret_item_delete(item, cancellable, onDeleted, call.release());
}

void onFoundForRemoval(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    const auto items = searchAnswer(*call, result);
    if (!items) return;
    // libsecret's own clear skips a locked item and reports nothing removed:
    // a removal that meets one has not happened.
    bool locked = false;
    forEachItem(*items, [&](SecretItem* item) {
        if (!call->accounts.contains(accountOf(item))) return;
        locked = locked || secret_item_get_locked(item);
        call->items.push_back(SECRET_ITEM(g_object_ref(item)));
    });
    if (locked) return call->done(SecretStoreError(SecretStoreError::Code::locked, "its unlock prompt was dismissed"));
    deleteNext(std::move(call));
}

// The pumped main loop of the tool and the tests turns GLib's context too, as
// Qt's GLib dispatcher does in the application; never inside a dispatch of
// GLib's own.
void turnGLibWithThePumpedLoop() {
    static const bool installed = [] {
        MainQueue::alsoPump([] {
            GMainContext* context = g_main_context_default();
            if (g_main_depth() > 0 || !g_main_context_acquire(context)) return;
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_release(context);
        });
        return true;
    }();
    (void)installed;
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::make(std::string service) {
    std::optional<std::string> unreachable;
    switch (glibOnTheMainLoop()) {
        case GLibOnTheMainLoop::qt: break;
        case GLibOnTheMainLoop::pumped: turnGLibWithThePumpedLoop(); break;
        case GLibOnTheMainLoop::notTurned:
            unreachable =
                "Qt's event loop does not run GLib's main context here (QT_NO_GLIB is set?), so the Secret "
                "Service's answers could never arrive";
            break;
    }
    return std::make_shared<SecretServiceStore>(std::move(service), std::move(unreachable));
}

SecretServiceStore::SecretServiceStore(std::string service, std::optional<std::string> unreachable)
    : shared_(std::make_shared<Shared>(std::move(service))), unreachable_(std::move(unreachable)) {}

SecretServiceStore::~SecretServiceStore() { cancelAll(); }

void SecretServiceStore::readAll(Prompt prompt, ReadDone done) {
    if (unreachable_) return done(SecretStoreError(SecretStoreError::Code::unavailable, *unreachable_));
    auto* call = new ReadCall(shared_, std::move(done));
    call->attributes = secret_attributes_build(&shared_->schema, "service", shared_->service.c_str(), nullptr);
    secret_service_search(nullptr, &shared_->schema, call->attributes, searchFlags(prompt, SECRET_SEARCH_LOAD_SECRETS),
                          call->cancellable, onRead, call);
}

void SecretServiceStore::write(const std::string& account, const std::string& secret, ChangeDone done) {
    if (unreachable_) return done(SecretStoreError(SecretStoreError::Code::unavailable, *unreachable_));
    auto* call = new ChangeCall(shared_, std::move(done));
    call->attributes = secret_attributes_build(&shared_->schema, "service", shared_->service.c_str(), "account",
                                               account.c_str(), nullptr);
    call->value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    call->label = "Sayloom: " + account;
    secret_service_store(nullptr, &shared_->schema, call->attributes, SECRET_COLLECTION_DEFAULT, call->label.c_str(),
                         call->value, call->cancellable, onStored, call);
}

void SecretServiceStore::remove(const std::vector<std::string>& accounts, Prompt prompt, ChangeDone done) {
    if (unreachable_) return done(SecretStoreError(SecretStoreError::Code::unavailable, *unreachable_));
    auto* call = new ChangeCall(shared_, std::move(done));
    call->accounts.insert(accounts.begin(), accounts.end());
    call->attributes = secret_attributes_build(&shared_->schema, "service", shared_->service.c_str(), nullptr);
    secret_service_search(nullptr, &shared_->schema, call->attributes, searchFlags(prompt, 0), call->cancellable,
                          onFoundForRemoval, call);
}

void SecretServiceStore::cancelAll() {
    const bool running = shared_->running > 0;
    // A call given up has libsecret ask the keyring to take its prompt down.
    g_cancellable_cancel(shared_->cancellable);
    g_object_unref(shared_->cancellable);
    shared_->cancellable = g_cancellable_new();
    if (!running) return;
    // That request must leave before the program ends.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

}  // namespace sayloom::platform
