#include "SecretServiceStore.hpp"

// libsecret's headers before anything of Qt's: GLib names members "signals",
// which Qt defines as a macro.
// Making an item without libsecret's store, which would unlock a locked
// keyring (with a prompt), takes its call by object path, which libsecret
// marks as unstable: unchanged since 0.7 (2012).
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
        // Searches leave the schema's name out: a keyring locked since it
        // started gives every item the generic schema's name, so a search for
        // ours would find none of them. Which items are ours is decided from
        // what each one shows.
        searched = schema;
        searched.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    }

    const std::string service;
    SecretSchema schema{};
    SecretSchema searched{};
    // Each give-up begins a new generation: the answers of an older one are
    // dropped. Never a GCancellable: libsecret answers the cancel of a call
    // that performs a prompt with the prompt's Dismiss, which makes GNOME
    // Keyring 42 abort (gkd-secret-unlock.c, "!self->current").
    std::uint64_t generation = 0;
};

namespace {

using Shared = SecretServiceStore::Shared;
using Prompt = SecretStore::Prompt;

// One asynchronous call, from the request to its answer; each answer is
// dropped unheard once its call was given up.
template <typename Done>
struct Call {
    Call(std::shared_ptr<Shared> owner, Done whenDone)
        : shared(std::move(owner)), generation(shared->generation), done(std::move(whenDone)) {}
    ~Call() {
        for (auto* item : items) g_object_unref(item);
        if (attributes) g_hash_table_unref(attributes);
        if (properties) g_variant_unref(properties);
        if (value) secret_value_unref(value);
        if (service) g_object_unref(service);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool givenUp() const { return generation != shared->generation; }

    std::shared_ptr<Shared> shared;
    std::uint64_t generation;
    Done done;
    // What libsecret reads while the call runs, kept until it ends.
    GHashTable* attributes = nullptr;
    GVariant* properties = nullptr;
    SecretValue* value = nullptr;
    SecretService* service = nullptr;
    std::string label;
    // The accounts asked for (the ones a prompt may unlock, or those to
    // remove), the prompt allowed, the items found and those unlocked.
    std::set<std::string> accounts;
    Prompt prompt = Prompt::never;
    // A removal's: the items stored or changed after it are kept.
    std::optional<std::chrono::sys_seconds> askedAt;
    std::vector<SecretItem*> items;
    std::set<std::string> unlocked;
    std::size_t next = 0;
    // What the service answered instead of an open item's secret, by path.
    std::map<std::string, std::string> unreadable;
    // A search's flags, kept for a search again after an unlock; whether the
    // unlock was asked for. The accounts of the items whose attributes a
    // keyring locked since it started hides, by path, once asked for, and the
    // accounts still to ask for.
    SecretSearchFlags searchFlags = SECRET_SEARCH_NONE;
    bool unlockAsked = false;
    std::optional<std::map<std::string, std::string>> hiddenAccounts;
    std::vector<std::string> accountsToAsk;
};

using ReadCall = Call<SecretStore::ReadDone>;
using ChangeCall = Call<SecretStore::ChangeDone>;

// Failures to reach the bus or the service come as D-Bus, I/O or spawn errors
// (no session bus, no provider to activate, a service that went away); a
// locked item as libsecret's own error; anything else is the service's
// refusal, an error it names that GLib does not know (an I/O error "D-Bus
// error") and an answer not of the type asked for among them. The text never
// holds a secret.
SecretStoreError errorOf(GError* raw) {
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
    g_dbus_error_strip_remote_error(error.get());
    const std::string detail = error->message ? error->message : "unknown error";
    const bool unreachable =
        (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR &&
         error->code != G_IO_ERROR_INVALID_ARGUMENT) ||
        error->domain == G_SPAWN_ERROR ||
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

// The account a search found an item to be of (see `Finding`), kept on the
// item: a keyring locked since it started does not show it among the item's
// attributes.
constexpr const char* accountKey = "sayloom-account";

std::string accountOf(SecretItem* item) {
    const auto* account = static_cast<const char*>(g_object_get_data(G_OBJECT(item), accountKey));
    return account ? account : "";
}

bool isNamed(SecretItem* item) { return g_object_get_data(G_OBJECT(item), accountKey) != nullptr; }

void name(SecretItem* item, const std::string& account) {
    g_object_set_data_full(G_OBJECT(item), accountKey, g_strdup(account.c_str()), g_free);
}

// What an item found under the service's name is to us: ours when it carries
// our schema's name. A keyring locked since it started shows, instead of each
// attribute, a hash of its value (GNOME Keyring's "gkr:compat:hashed:" ones)
// and the generic schema's name: such an item is hidden, ours perhaps. Our
// schema is named after the service, so one whose hashes of the two differ,
// or that has no schema's name at all, is not ours. An item of ours is named
// here after its account.
enum class Kinship { ours, hidden, other };

Kinship kinshipOf(const Shared& shared, SecretItem* item) {
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto value = [&](const char* name) -> std::optional<std::string> {
        const auto* text = static_cast<const char*>(g_hash_table_lookup(attributes, name));
        return text ? std::optional<std::string>(text) : std::nullopt;
    };
    auto kinship = Kinship::other;
    if (value("xdg:schema") == shared.service) {
        kinship = Kinship::ours;
        name(item, value("account").value_or(""));
    } else if (secret_item_get_locked(item) && !value("service")) {
        const auto service = value("gkr:compat:hashed:service");
        if (!service || value("gkr:compat:hashed:xdg:schema") == service) kinship = Kinship::hidden;
    }
    g_hash_table_unref(attributes);
    return kinship;
}

std::string pathOf(SecretItem* item) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)); }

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

// An item that is locked still, after the unlock the call may have asked for.
template <typename Answered>
bool staysLocked(const Answered& call, SecretItem* item) {
    return secret_item_get_locked(item) && !call.unlocked.contains(pathOf(item));
}

GList* listOf(const std::vector<SecretItem*>& items) {
    GList* list = nullptr;
    for (auto* item : items) list = g_list_prepend(list, item);
    return g_list_reverse(list);
}

// Finding the items of a read or a removal: one search by the service's name
// without unlocking, which keeps the items of our schema; then, where a prompt
// is allowed, one unlock of the locked items of the accounts asked for
// (libsecret's own unlocking search would also unlock every other item that
// carries the service's name), then `found`. Items that a keyring locked since
// it started hides are named by one search per account asked for, and looked
// at again once an unlock has opened them.
template <typename Answered, void (*found)(std::unique_ptr<Answered>)>
struct Finding {
    static void search(std::unique_ptr<Answered> call, SecretSearchFlags flags) {
        call->searchFlags = flags;
        auto* raw = call.release();
        secret_service_search(nullptr, &raw->shared->searched, raw->attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), nullptr, onSearched, raw);
    }

    static void onSearched(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answered> call(static_cast<Answered*>(data));
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        for (GList* item = items; item; item = item->next) call->items.push_back(SECRET_ITEM(item->data));
        g_list_free(items);
        if (!goesOn(*call, error)) return;
        std::vector<SecretItem*> kept;
        bool unnamed = false;
        for (auto* item : call->items) {
            switch (kinshipOf(*call->shared, item)) {
                case Kinship::ours: kept.push_back(item); break;
                case Kinship::hidden:
                    kept.push_back(item);
                    unnamed = unnamed || !call->hiddenAccounts;
                    break;
                case Kinship::other: g_object_unref(item); break;
            }
        }
        call->items = std::move(kept);
        if (!unnamed) return named(std::move(call));
        call->hiddenAccounts.emplace();
        call->accountsToAsk.assign(call->accounts.begin(), call->accounts.end());
        askNextAccount(std::move(call));
    }

    // The keyring compares the hashes of the values asked for with those it
    // keeps: a search by the service and an account finds that account's
    // hidden items. Only the paths are asked for: no item is read again.
    static void askNextAccount(std::unique_ptr<Answered> call) {
        if (call->accountsToAsk.empty()) return named(std::move(call));
        if (!call->service) call->service = SECRET_SERVICE(g_object_ref(secret_item_get_service(call->items.front())));
        GHashTable* attributes =
            secret_attributes_build(&call->shared->searched, "service", call->shared->service.c_str(), "account",
                                    call->accountsToAsk.back().c_str(), nullptr);
        auto* raw = call.release();
        secret_service_search_for_dbus_paths(raw->service, &raw->shared->searched, attributes, nullptr, onAccountAsked,
                                             raw);
        g_hash_table_unref(attributes);
    }

    static void onAccountAsked(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answered> call(static_cast<Answered*>(data));
        GError* error = nullptr;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        secret_service_search_for_dbus_paths_finish(call->service, result, &unlocked, &locked, &error);
        for (gchar** path = locked; path && *path; ++path)
            call->hiddenAccounts->emplace(*path, call->accountsToAsk.back());
        g_strfreev(unlocked);
        g_strfreev(locked);
        call->accountsToAsk.pop_back();
        if (!goesOn(*call, error)) return;
        askNextAccount(std::move(call));
    }

    static std::optional<std::string> hiddenAccountOf(const Answered& call, SecretItem* item) {
        if (!call.hiddenAccounts) return std::nullopt;
        const auto account = call.hiddenAccounts->find(pathOf(item));
        if (account == call.hiddenAccounts->end()) return std::nullopt;
        return account->second;
    }

    // A hidden item of no account asked for counts for nothing.
    static void named(std::unique_ptr<Answered> call) {
        std::vector<SecretItem*> kept;
        std::vector<SecretItem*> locked;
        for (auto* item : call->items) {
            if (!isNamed(item)) {
                const auto account = hiddenAccountOf(*call, item);
                if (!account) {
                    g_object_unref(item);
                    continue;
                }
                name(item, *account);
            }
            kept.push_back(item);
            if (secret_item_get_locked(item) && call->accounts.contains(accountOf(item))) locked.push_back(item);
        }
        call->items = std::move(kept);
        if (call->prompt != Prompt::allowed || call->unlockAsked || locked.empty()) return found(std::move(call));
        call->unlockAsked = true;
        GList* list = listOf(locked);
        secret_service_unlock(nullptr, list, nullptr, onUnlocked, call.release());
        g_list_free(list);
    }

    static void onUnlocked(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answered> call(static_cast<Answered*>(data));
        GError* error = nullptr;
        GList* unlocked = nullptr;
        secret_service_unlock_finish(nullptr, result, &unlocked, &error);
        // A dismissed prompt is no error: the items simply stay locked.
        for (GList* object = unlocked; object; object = object->next)
            call->unlocked.insert(g_dbus_proxy_get_object_path(G_DBUS_PROXY(object->data)));
        g_list_free_full(unlocked, g_object_unref);
        if (!goesOn(*call, error)) return;
        const bool shown =
            call->hiddenAccounts && std::any_of(call->unlocked.begin(), call->unlocked.end(),
                                                [&](const auto& path) { return call->hiddenAccounts->contains(path); });
        if (!shown) return found(std::move(call));
        // An item's proxy keeps the attributes it was made with: a hidden item
        // that the unlock opened shows what it is only when found again. The
        // items found again know their own state.
        for (auto* item : call->items) g_object_unref(item);
        call->items.clear();
        call->unlocked.clear();
        const auto flags = call->searchFlags;
        search(std::move(call), flags);
    }
};

// When the keyring says a seconds count since 1970 was, as a time. Zero is
// what it says of an item it has not decrypted since it started.
std::optional<std::chrono::sys_seconds> timeOf(guint64 seconds) {
    if (seconds == 0 || seconds > static_cast<guint64>(std::chrono::seconds::max().count())) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds)));
}

// As the item's proxy last heard it: an item unlocked since may have been
// changed meanwhile, but never back to an earlier time.
std::optional<std::chrono::sys_seconds> modifiedOf(SecretItem* item) { return timeOf(secret_item_get_modified(item)); }

// A read: the secrets of the items found open, then of those just unlocked.
// An open item without its secret is not a locked one: the service did not
// give it.
void readContents(std::unique_ptr<ReadCall> call) {
    SecretStore::Contents contents;
    // When the item each account is answered by was stored or changed: of two
    // items, the one that opened counts, and of two that opened, the newer.
    std::map<std::string, std::optional<std::chrono::sys_seconds>> opened, locked;
    const auto newer = [](const auto& time, const auto& than) { return time && (!than || *time > *than); };
    for (auto* item : call->items) {
        const auto account = accountOf(item);
        const auto modified = modifiedOf(item);
        if (staysLocked(*call, item)) {
            contents.locked.insert(account);
            if (auto [it, first] = locked.try_emplace(account, modified); !first && newer(modified, it->second))
                it->second = modified;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            const auto said = call->unreadable.find(pathOf(item));
            contents.unreadable[account] =
                said != call->unreadable.end() ? said->second : "the Secret Service gave no secret for its item";
            continue;
        }
        const auto [it, first] = opened.try_emplace(account, modified);
        if (first || newer(modified, it->second)) {
            it->second = modified;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            if (length > SecretStore::maximumSecretBytes) {
                contents.secrets.erase(account);
                contents.oversized.insert(account);
            } else {
                contents.oversized.erase(account);
                contents.secrets.insert_or_assign(account, std::string(bytes, length));
            }
        }
        secret_value_unref(value);
    }
    for (const auto& [account, modified] : opened) {
        contents.locked.erase(account);
        contents.unreadable.erase(account);
        if (modified) contents.modified.emplace(account, *modified);
    }
    for (const auto& [account, modified] : locked)
        if (modified && !opened.contains(account)) contents.modified.emplace(account, *modified);
    call->done(std::move(contents));
}

bool holdsItsSecret(SecretItem* item) {
    SecretValue* value = secret_item_get_secret(item);
    if (value) secret_value_unref(value);
    return value != nullptr;
}

// Whether a failure to load secrets leaves the read to go on: the service
// answered, so the items it could give are still read; one that went away
// fails the read.
bool goesOnWithout(ReadCall& call, GError* error) {
    if (call.givenUp()) {
        if (error) g_error_free(error);
        return false;
    }
    if (!error) return true;
    auto failure = errorOf(error);
    if (failure.code() != SecretStoreError::Code::unavailable) return true;
    call.done(std::move(failure));
    return false;
}

void loadEachUnloaded(std::unique_ptr<ReadCall> call);

void onItemSecretLoaded(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
    GError* error = nullptr;
    secret_item_load_secrets_finish(result, &error);
    SecretItem* item = call->items[call->next++];
    if (error) {
        g_dbus_error_strip_remote_error(error);
        if (error->message) call->unreadable[pathOf(item)] = error->message;
    }
    if (!goesOnWithout(*call, error)) return;
    loadEachUnloaded(std::move(call));
}

// An open item whose secret did not come with the others' (one call for all
// fails for all when the service cannot give one: too large for the bus, an
// answer it cannot make) is asked for alone, so that the others are read and
// the failure is told for the one that failed.
void loadEachUnloaded(std::unique_ptr<ReadCall> call) {
    while (call->next < call->items.size() &&
           (staysLocked(*call, call->items[call->next]) || holdsItsSecret(call->items[call->next])))
        ++call->next;
    if (call->next == call->items.size()) return readContents(std::move(call));
    GList* list = g_list_append(nullptr, call->items[call->next]);
    secret_item_load_secrets(list, nullptr, onItemSecretLoaded, call.release());
    g_list_free(list);
}

void onSecretsLoaded(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
    GError* error = nullptr;
    secret_item_load_secrets_finish(result, &error);
    if (!goesOnWithout(*call, error)) return;
    loadEachUnloaded(std::move(call));
}

void loadUnlockedSecrets(std::unique_ptr<ReadCall> call) {
    std::vector<SecretItem*> unlocked;
    for (auto* item : call->items)
        if (call->unlocked.contains(pathOf(item))) unlocked.push_back(item);
    if (unlocked.empty()) return loadEachUnloaded(std::move(call));
    GList* list = listOf(unlocked);
    secret_item_load_secrets(list, nullptr, onSecretsLoaded, call.release());
    g_list_free(list);
}

void deleteNext(std::unique_ptr<ChangeCall> call);

void onDeleted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    secret_item_delete_finish(SECRET_ITEM(source), result, &error);
    if (!goesOn(*call, error)) return;
    deleteNext(std::move(call));
}

// An item made after the removal was asked for stays. Its time is asked of
// the keyring afresh: the proxy's may date from before an unlock within this
// call, and a keyring locked since it started gives none before one.
void onModifiedAsked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (!goesOn(*call, error)) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const auto modified =
        g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64) ? timeOf(g_variant_get_uint64(value)) : std::nullopt;
    g_variant_unref(value);
    g_variant_unref(reply);
    // Within the second of the removal counts as before it: the keyring keeps
    // whole seconds, and what the application itself stored just before it
    // asked for the removal falls in that second more likely than an item
    // the user stores by hand after it.
    if (modified && *modified > *call->askedAt) return deleteNext(std::move(call));
    secret_item_delete(SECRET_ITEM(source), nullptr, onDeleted, call.release());
}

void deleteNext(std::unique_ptr<ChangeCall> call) {
    if (call->next == call->items.size()) return call->done(std::nullopt);
    SecretItem* item = call->items[call->next++];
    if (!call->askedAt) return secret_item_delete(item, nullptr, onDeleted, call.release());
    g_dbus_proxy_call(G_DBUS_PROXY(item), "org.freedesktop.DBus.Properties.Get",
                      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Modified"), G_DBUS_CALL_FLAGS_NONE, -1,
                      nullptr, onModifiedAsked, call.release());
}

// A removal: every item of the accounts, or none while one stays locked.
// libsecret's own clear skips a locked item and reports nothing removed: a
// removal that meets one has not happened.
void removeFound(std::unique_ptr<ChangeCall> call) {
    std::vector<SecretItem*> removed;
    bool locked = false;
    for (auto* item : call->items) {
        if (!call->accounts.contains(accountOf(item))) {
            g_object_unref(item);
            continue;
        }
        locked = locked || staysLocked(*call, item);
        removed.push_back(item);
    }
    call->items = std::move(removed);
    if (locked)
        return call->done(SecretStoreError(SecretStoreError::Code::locked, call->prompt == Prompt::allowed
                                                                               ? "its unlock prompt was dismissed"
                                                                               : "no prompt was allowed"));
    deleteNext(std::move(call));
}

void onStored(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    const gboolean stored = secret_service_store_finish(nullptr, result, &error);
    if (!goesOn(*call, error)) return;
    if (!stored) return call->done(SecretStoreError(SecretStoreError::Code::failed, "the secret was not stored"));
    call->done(std::nullopt);
}

// A keyring that asks the user before it stores an item answers CreateItem
// with a prompt, shown here and judged here: through libsecret 0.20.5 a
// dismissal that gives the path "/" comes back as if "/" were the item made,
// and one that gives anything but a path (GNOME Keyring's form, an empty
// text) never comes back at all. Only a prompt that completes, not
// dismissed, with an item has stored the secret. The wait is shared by what
// may end it (the signal, the service's going, the Prompt call); the first
// ends it, and it goes with the last of them.
struct StorePrompt {
    std::unique_ptr<ChangeCall> call;
    GDBusConnection* connection = nullptr;
    guint signal = 0;
    guint watch = 0;

    ~StorePrompt() { g_object_unref(connection); }

    void end(SecretStore::Failure failure) {
        if (!call) return;
        if (signal) g_dbus_connection_signal_unsubscribe(connection, std::exchange(signal, 0));
        if (watch) g_bus_unwatch_name(std::exchange(watch, 0));
        const auto ended = std::move(call);
        if (!ended->givenUp()) ended->done(std::move(failure));
    }
};

using SharedPrompt = std::shared_ptr<StorePrompt>;

gpointer share(const SharedPrompt& prompt) { return new SharedPrompt(prompt); }

void unshare(gpointer data) { delete static_cast<SharedPrompt*>(data); }

StorePrompt& promptOf(gpointer data) { return **static_cast<SharedPrompt*>(data); }

void onStorePromptCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    gboolean dismissed = TRUE;
    const gchar* item = "/";
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        if (g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH)) item = g_variant_get_string(result, nullptr);
        const bool stored = !dismissed && std::strcmp(item, "/") != 0;
        g_variant_unref(result);
        if (stored) return promptOf(data).end(std::nullopt);
    }
    promptOf(data).end(
        SecretStoreError(SecretStoreError::Code::declined, dismissed ? "it was dismissed" : "it gave no item"));
}

void onStorePromptVanished(GDBusConnection*, const gchar*, gpointer data) {
    secret_service_disconnect();
    promptOf(data).end(SecretStoreError(SecretStoreError::Code::unavailable,
                                        "the Secret Service went away while its prompt to store the secret was up"));
}

void onStorePromptShown(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    // Shown: the signal ends the wait.
    if (error) promptOf(data).end(errorOf(error));
    unshare(data);
}

// The signal is listened for before the prompt is asked to show, and only
// from the service that made it.
void showStorePrompt(std::unique_ptr<ChangeCall> call, const gchar* path) {
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(call->service));
    if (!owner) return call->done(SecretStoreError(SecretStoreError::Code::unavailable, "the Secret Service has gone"));
    auto prompt = std::make_shared<StorePrompt>();
    prompt->connection = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(call->service))));
    prompt->call = std::move(call);
    prompt->signal = g_dbus_connection_signal_subscribe(prompt->connection, owner, "org.freedesktop.Secret.Prompt",
                                                        "Completed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        onStorePromptCompleted, share(prompt), unshare);
    prompt->watch = g_bus_watch_name_on_connection(prompt->connection, owner, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                   onStorePromptVanished, share(prompt), unshare);
    g_dbus_connection_call(prompt->connection, owner, path, "org.freedesktop.Secret.Prompt", "Prompt",
                           g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onStorePromptShown,
                           share(prompt));
    g_free(owner);
}

// The item made, or replaced, in the default collection as it stands: a
// locked one answers IsLocked, which fails the write; libsecret's store would
// unlock it, with a prompt at whatever moment the write runs. Only a desktop
// that has no default keyring at all goes through libsecret's store, which
// asks the user to make one, as storing a key there always has.
void onCreated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    const bool noDefaultKeyring = error && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
    if (noDefaultKeyring && !call->givenUp()) {
        g_error_free(error);
        auto* raw = call.release();
        secret_service_store(raw->service, &raw->shared->schema, raw->attributes, SECRET_COLLECTION_DEFAULT,
                             raw->label.c_str(), raw->value, nullptr, onStored, raw);
        return;
    }
    if (!goesOn(*call, error)) {
        if (reply) g_variant_unref(reply);
        return;
    }
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(&o&o)", &item, &prompt);
    if (std::strcmp(prompt, "/") != 0) {
        showStorePrompt(std::move(call), prompt);
    } else if (std::strcmp(item, "/") == 0) {
        call->done(SecretStoreError(SecretStoreError::Code::failed, "the Secret Service made no item"));
    } else {
        call->done(std::nullopt);
    }
    g_variant_unref(reply);
}

// CreateItem asked directly, with the secret encoded for the session that
// getting the service opened, so that its prompt, if any, is ours to handle.
void onServiceForWrite(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ChangeCall> call(static_cast<ChangeCall*>(data));
    GError* error = nullptr;
    call->service = secret_service_get_finish(result, &error);
    if (!goesOn(*call, error)) return;
    auto* proxy = G_DBUS_PROXY(call->service);
    auto* raw = call.release();
    g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                           "/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection",
                           "CreateItem",
                           g_variant_new("(@a{sv}@(oayays)b)", raw->properties,
                                         secret_service_encode_dbus_secret(raw->service, raw->value), TRUE),
                           G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onCreated, raw);
}

// The properties of a new item: its label and its attributes, the schema's
// name among them, as libsecret's store gives them.
GVariant* itemProperties(const Shared& shared, const std::string& account, const std::string& label) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", shared.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", shared.schema.name);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    return g_variant_ref_sink(g_variant_builder_end(&properties));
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

void SecretServiceStore::readAll(const std::set<std::string>& accounts, Prompt prompt, ReadDone done) {
    if (unreachable_) return done(SecretStoreError(SecretStoreError::Code::unavailable, *unreachable_));
    auto call = std::make_unique<ReadCall>(shared_, std::move(done));
    call->accounts = accounts;
    call->prompt = prompt;
    call->attributes = secret_attributes_build(&shared_->schema, "service", shared_->service.c_str(), nullptr);
    Finding<ReadCall, loadUnlockedSecrets>::search(std::move(call), SECRET_SEARCH_LOAD_SECRETS);
}

void SecretServiceStore::write(const std::string& account, const std::string& secret, ChangeDone done) {
    if (unreachable_) return done(SecretStoreError(SecretStoreError::Code::unavailable, *unreachable_));
    auto* call = new ChangeCall(shared_, std::move(done));
    call->attributes = secret_attributes_build(&shared_->schema, "service", shared_->service.c_str(), "account",
                                               account.c_str(), nullptr);
    call->value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    call->label = "Sayloom: " + account;
    call->properties = itemProperties(*shared_, account, call->label);
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, onServiceForWrite, call);
}

void SecretServiceStore::remove(const std::vector<std::string>& accounts, Removal removal, ChangeDone done) {
    if (unreachable_) return done(SecretStoreError(SecretStoreError::Code::unavailable, *unreachable_));
    auto call = std::make_unique<ChangeCall>(shared_, std::move(done));
    call->accounts.insert(accounts.begin(), accounts.end());
    call->prompt = removal.prompt;
    call->askedAt = removal.askedAt;
    call->attributes = secret_attributes_build(&shared_->schema, "service", shared_->service.c_str(), nullptr);
    Finding<ChangeCall, removeFound>::search(std::move(call), SECRET_SEARCH_NONE);
}

// The calls running go on, and their prompt with them; only their answers
// are dropped. Nothing is sent to the keyring and nothing waits for the bus.
void SecretServiceStore::cancelAll() { ++shared_->generation; }

}  // namespace sayloom::platform
