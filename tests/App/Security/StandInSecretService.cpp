/*
 * Plays the Secret Service on a bus from inside the test process, keeping items in memory and
 * failing in chosen ways. The constructor opens its own connection, registers the fixed objects
 * and three folders for objects made later, and then takes the service's name. GDBus passes calls
 * to onMethodCall and property reads to onGetProperty, both working on one State, which the public
 * methods also change and read. GDBus delivers them in the main context that was the thread's
 * default at registration, so clients get answers only while that context is iterated.
 */
#include "StandInSecretService.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace sayloom::test {

namespace {

const std::string root = "/org/freedesktop/secrets";
const std::string collectionPath = root + "/collection/default";
// Registered as a second object with the collection's interface, so a client that goes by the
// alias path reaches the same items.
const std::string aliasPath = root + "/aliases/default";
const std::string itemFolder = root + "/item";
const std::string promptFolder = root + "/prompt";
const std::string sessionFolder = root + "/session";

// GDBus checks incoming arguments against these signatures before it calls a handler, which is why
// the handlers take parameters by position without checking types. A method or property added to
// the handlers must be declared here too, or no call reaches it.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window_id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

// Every object gives this one value as both Created and Modified, so the times say nothing about
// the order in which items were stored.
constexpr guint64 someTime = 1700000000;

}  // namespace

// GDBus callbacks hold raw pointers to this object and `folders` stores `this`, so it must stay at
// one address from registration until everything is unregistered. It lives on the heap for the
// service's whole life and must not be copied or moved.
struct StandInSecretService::State {
    struct Item {
        std::map<std::string, std::string> attributes;
        std::string label;
        std::string secret;
        // Makes any request for this item's secret fail; searching and reading its properties
        // still work.
        bool faulty = false;
    };
    // An item waiting for its prompt. It keeps the storing mode that held when CreateItem was
    // called, so a later setStoring does not change how an open prompt ends.
    struct Pending {
        Item item;
        Storing storing = Storing::promptAnswered;
    };
    // The objects made as the service runs (items, prompts, sessions): each
    // folder answers for any name in it, with one interface.
    struct Folder {
        // Passed to GDBus as the subtree's user data; folderMethods later exchanges it for the
        // State it points to.
        State* state;
        const char* interface;
    };

    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Ids of single objects and of subtrees are kept apart because GDBus unregisters them with
    // different functions.
    std::vector<guint> objects;
    std::vector<guint> subtrees;
    std::string failure;
    Storing storing = Storing::atOnce;
    SecretsFault fault = SecretsFault::error;
    // The map's order is the order of Items and of search results, and it is by text: i10 comes
    // before i2.
    std::map<std::string, Item> items;  // by object path
    std::map<std::string, Pending> prompts;
    // One counter numbers items, prompts and sessions alike, so no path is given out twice. reset
    // leaves it alone, so a path kept from an earlier case does not come to mean a new object.
    int made = 0;
    int createItemCalls = 0;
    int promptsShown = 0;
    // The order must match `folderPaths` in the constructor, which pairs the two by index.
    Folder folders[3] = {{this, "org.freedesktop.Secret.Item"},
                         {this, "org.freedesktop.Secret.Prompt"},
                         {this, "org.freedesktop.Secret.Session"}};

    // The result belongs to `node` and is valid only while that lives; a caller that hands it on
    // must take its own reference.
    GDBusInterfaceInfo* interface(const char* name) const { return g_dbus_node_info_lookup_interface(node, name); }

    // Adds the item, or replaces the one whose attributes are exactly equal and keeps its path.
    // Storing the same service and account twice therefore leaves one item, say i1, holding the
    // second secret, and the counter moves only once.
    std::string store(Item item) {
        for (auto& [path, existing] : items) {
            if (existing.attributes != item.attributes) continue;
            existing = std::move(item);
            return path;
        }
        const auto path = itemFolder + "/i" + std::to_string(++made);
        items.emplace(path, std::move(item));
        return path;
    }

    GVariant* paths(const std::vector<std::string>& list) const {
        GVariantBuilder builder;
        // Giving the builder its type up front lets an empty list end as a valid empty array.
        g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
        for (const auto& path : list) g_variant_builder_add(&builder, "o", path.c_str());
        return g_variant_builder_end(&builder);
    }

    // Copies the text by length, so null bytes inside a secret survive and no terminator is added.
    static GVariant* bytes(const std::string& text) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
    }

    // Builds the Secret Service's secret structure: session, parameters, value, content type. The
    // value goes out as plain bytes, which fits because OpenSession accepts no algorithm but
    // plain.
    GVariant* secretOf(const Item& item, const char* session) const {
        return g_variant_new("(o@ay@ays)", session, bytes(""), bytes(item.secret), "text/plain");
    }

    // An item matches when it has every wanted pair; further attributes on the item do not matter.
    // Asking for the service alone finds all its accounts, and asking for nothing finds every
    // item. The second list of the reply, the locked items, stays empty.
    void searchItems(GVariant* parameters, GDBusMethodInvocation* invocation) const {
        GVariant* wanted = g_variant_get_child_value(parameters, 0);
        std::vector<std::string> found;
        for (const auto& [path, item] : items) {
            bool matches = true;
            GVariantIter iter;
            const char* key = nullptr;
            const char* value = nullptr;
            g_variant_iter_init(&iter, wanted);
            // The & in the format lends pointers into `wanted` instead of copying, so nothing is
            // freed here and `wanted` is released only after the loop.
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
                const auto it = item.attributes.find(key);
                matches = matches && it != item.attributes.end() && it->second == value;
            }
            if (matches) found.push_back(path);
        }
        g_variant_unref(wanted);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@ao)", paths(found), paths({})));
    }

    // Answers with the secrets of the items asked for, or with the chosen fault as soon as one of
    // them is faulty.
    void getSecrets(GVariant* parameters, GDBusMethodInvocation* invocation) const {
        GVariant* asked = g_variant_get_child_value(parameters, 0);
        const char* session = nullptr;
        g_variant_get_child(parameters, 1, "&o", &session);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
        bool faulty = false;
        GVariantIter iter;
        const char* path = nullptr;
        g_variant_iter_init(&iter, asked);
        while (g_variant_iter_next(&iter, "&o", &path)) {
            const auto it = items.find(path);
            // An unknown path is left out of the reply and is no error.
            if (it == items.end()) continue;
            // One faulty item spoils the whole reply: asked for a good i1 and a faulty i2, the
            // caller does not get the secret of i1 either.
            faulty = faulty || it->second.faulty;
            g_variant_builder_add(&builder, "{o@(oayays)}", path, secretOf(it->second, session));
        }
        g_variant_unref(asked);
        if (!faulty) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder)));
            return;
        }
        // The builder was never ended, so the entries collected so far have to be released by
        // hand.
        g_variant_builder_clear(&builder);
        if (fault == SecretsFault::error) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       secretsErrorText);
            return;
        }
        // Sent past GDBus's own check of the reply against the method's
        // signature, which is the point.
        GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
        // The body is a single string where the method declares a dictionary of secrets.
        g_dbus_message_set_body(reply, g_variant_new("(s)", "no secrets here"));
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        // The return functions of GDBus take over the invocation. This branch goes around them, so
        // it drops the reference itself; sending does not take over `reply` either.
        g_object_unref(invocation);
    }

    // Reads attributes, label and secret from the call, then stores the item or leaves it behind a
    // prompt. The `replace` argument is not read: store replaces on equal attributes in either
    // case.
    void createItem(GVariant* parameters, GDBusMethodInvocation* invocation) {
        ++createItemCalls;
        Item item;
        GVariant* properties = g_variant_get_child_value(parameters, 0);
        // The lookup gives null when the property is absent or has another type; the item then has
        // no attributes.
        GVariant* attributes =
            g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
        if (attributes) {
            GVariantIter iter;
            const char* key = nullptr;
            const char* value = nullptr;
            g_variant_iter_init(&iter, attributes);
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) item.attributes[key] = value;
            g_variant_unref(attributes);
        }
        const char* label = nullptr;
        // The label is lent from `properties`, so it is copied into the item before `properties`
        // is released.
        if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label)) item.label = label;
        g_variant_unref(properties);
        GVariant* secret = g_variant_get_child_value(parameters, 1);
        // Child 2 of (oayays) is the value, after the session and the parameters.
        GVariant* value = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        // The array pointer may be null when the secret has no bytes, and a string must not be
        // assigned from null.
        item.secret.assign(data ? data : "", length);
        g_variant_unref(value);
        g_variant_unref(secret);
        // In the reply the path "/" stands for "none": an item stored at once comes with no
        // prompt, and a prompt comes with no item.
        if (storing == Storing::atOnce) {
            const auto path = store(std::move(item));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", path.c_str(), "/"));
            return;
        }
        // Until the prompt runs, the item is only in `prompts`, so no search finds it. On a fresh
        // service the prompt is p1 and, once answered, the new item is i2, since both draw on one
        // counter.
        const auto prompt = promptFolder + "/p" + std::to_string(++made);
        prompts[prompt] = Pending{.item = std::move(item), .storing = storing};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", prompt.c_str()));
    }

    // Runs a prompt without showing anything: it replies to the call, then emits Completed with
    // the outcome chosen when the item was created.
    void prompt(const std::string& path, GDBusMethodInvocation* invocation) {
        const auto it = prompts.find(path);
        if (it == prompts.end()) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject",
                                                       "no such prompt");
            return;
        }
        ++promptsShown;
        // The entry is moved out and erased first, so each prompt works once; a second call for
        // the same path gets the error above.
        auto pending = std::move(it->second);
        prompts.erase(it);
        // The reply goes out before the signal, and messages of one connection keep their order,
        // so the caller sees its call succeed before Completed arrives.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        bool dismissed = true;
        GVariant* result = nullptr;
        switch (pending.storing) {
            case Storing::atOnce:
            // createItem makes no prompt under `atOnce`; that label only completes the switch. The
            // signal carries the path at which the item was stored.
            case Storing::promptAnswered:
                dismissed = false;
                result = g_variant_new_object_path(store(std::move(pending.item)).c_str());
                break;
            // Both dismissals drop the item and report dismissed as true. They differ in the type
            // inside the variant, an object path here and a string below, so a client can be
            // tested against either form.
            case Storing::promptDismissedAsRoot: result = g_variant_new_object_path("/"); break;
            case Storing::promptDismissedAsText: result = g_variant_new_string(""); break;
        }
        g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", dismissed, result), nullptr);
    }
};

namespace {

using State = StandInSecretService::State;

// Handles the method calls of all objects, fixed ones and folders. The path matters only for items
// and prompts; the other branches go by interface and method alone.
void onMethodCall(GDBusConnection*, const char*, const char* path, const char* interface, const char* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& state = *static_cast<State*>(data);
    // The interface is part of the key, so methods of the same name on different interfaces stay
    // apart.
    const std::string call = std::string(interface) + "." + method;
    if (call == "org.freedesktop.Secret.Service.OpenSession") {
        const char* algorithm = nullptr;
        g_variant_get_child(parameters, 0, "&s", &algorithm);
        // secretOf sends secrets as they are, so a request for any other algorithm is refused.
        if (std::string(algorithm) != "plain") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "only plain");
            return;
        }
        // The session is not recorded anywhere: its folder answers for any name, and later calls
        // just get the session path they sent back inside the secret.
        const auto session = sessionFolder + "/s" + std::to_string(++state.made);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
    } else if (call == "org.freedesktop.Secret.Service.SearchItems") {
        state.searchItems(parameters, invocation);
    } else if (call == "org.freedesktop.Secret.Service.Unlock") {
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@ao@o)", g_variant_get_child_value(parameters, 0), g_variant_new_object_path("/")));
    } else if (call == "org.freedesktop.Secret.Service.GetSecrets") {
        state.getSecrets(parameters, invocation);
    } else if (call == "org.freedesktop.Secret.Service.ReadAlias") {
        // Whatever alias is asked for, the answer is the one collection there is.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", collectionPath.c_str()));
    } else if (call == "org.freedesktop.Secret.Collection.CreateItem") {
        state.createItem(parameters, invocation);
    } else if (call == "org.freedesktop.Secret.Item.GetSecret") {
        const auto it = state.items.find(path);
        const char* session = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        // An unknown item and a faulty one give the same error. The setting of setSecretsFault
        // plays no part here; it shapes only GetSecrets.
        if (it == state.items.end() || it->second.faulty) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       StandInSecretService::secretsErrorText);
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@(oayays))", state.secretOf(it->second, session)));
    } else if (call == "org.freedesktop.Secret.Item.Delete") {
        // Deleting an unknown path changes nothing and is answered the same way, with "/" for no
        // prompt needed.
        state.items.erase(path);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
    } else if (call == "org.freedesktop.Secret.Prompt.Prompt") {
        state.prompt(path, invocation);
    } else {
        // Dismiss, Close: nothing to do.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// The order of the tests matters: properties that are the same for all objects are answered first,
// then those of a stored item, and last the collection's label.
GVariant* onGetProperty(GDBusConnection*, const char*, const char* path, const char* interface, const char* name,
                        GError** error, gpointer data) {
    const auto& state = *static_cast<State*>(data);
    const std::string property = name;
    if (property == "Collections") return state.paths({collectionPath});
    if (property == "Items") {
        std::vector<std::string> all;
        for (const auto& [itemPath, item] : state.items) all.push_back(itemPath);
        return state.paths(all);
    }
    // Nothing is ever locked here, neither the collection nor an item, so clients have no reason
    // to ask for an unlock.
    if (property == "Locked") return g_variant_new_boolean(FALSE);
    if (property == "Created" || property == "Modified") return g_variant_new_uint64(someTime);
    const auto item = state.items.find(path);
    if (std::string(interface) == "org.freedesktop.Secret.Item" && item != state.items.end()) {
        if (property == "Label") return g_variant_new_string(item->second.label.c_str());
        if (property == "Attributes") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
            for (const auto& [key, value] : item->second.attributes)
                g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
            return g_variant_builder_end(&builder);
        }
    }
    if (property == "Label") return g_variant_new_string("Default");
    // Reached when the attributes of an item that does not exist are read. GDBus needs the error
    // set whenever the handler returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s here", name);
    return nullptr;
}

// There is no setter because every property in the introspection is read-only.
const GDBusInterfaceVTable methods = {onMethodCall, onGetProperty, nullptr, {}};

using Folder = State::Folder;

// Reports no children: the array holds just its terminating null, and GDBus frees it. Calls reach
// the objects all the same through the dispatch flag given at registration.
char** noChildren(GDBusConnection*, const char*, const char*, gpointer) { return g_new0(char*, 1); }

// Gives any name in a folder that folder's single interface, whether or not such an object was
// made; the handlers deal with unknown paths. A null node is the folder itself, which has no
// interface.
GDBusInterfaceInfo** folderInterfaces(GDBusConnection*, const char*, const char*, const char* node, gpointer data) {
    if (!node) return nullptr;
    const auto& folder = *static_cast<Folder*>(data);
    // Two slots, for the interface and the terminating null. GDBus frees the array and drops a
    // reference on each entry, so the borrowed pointer needs one of its own.
    auto** infos = g_new0(GDBusInterfaceInfo*, 2);
    infos[0] = g_dbus_interface_info_ref(folder.state->interface(folder.interface));
    return infos;
}

// Puts the State in place of the Folder as user data, so that the casts in onMethodCall and
// onGetProperty hold for folder objects as well as for fixed ones.
const GDBusInterfaceVTable* folderMethods(GDBusConnection*, const char*, const char*, const char*, const char*,
                                          gpointer* out, gpointer data) {
    *out = static_cast<Folder*>(data)->state;
    return &methods;
}

const GDBusSubtreeVTable folderTable = {noChildren, folderInterfaces, folderMethods, {}};

}  // namespace

StandInSecretService::StandInSecretService(const std::string& busAddress) : state_(std::make_unique<State>()) {
    auto& state = *state_;
    GError* error = nullptr;
    state.node = g_dbus_node_info_new_for_xml(introspection, &error);
    // This opens a new connection instead of the process's shared one, so the destructor can close
    // it without cutting off other users of the bus. If the introspection did not parse, no
    // connection is tried and the parse error is reported below.
    if (state.node)
        state.connection = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    if (!state.connection) {
        state.failure = error ? error->message : "no connection";
        if (error) g_error_free(error);
        return;
    }
    // Registers one fixed object with the State as its user data. An id of 0 means failure; other
    // ids are kept for the destructor.
    auto object = [&](const std::string& path, const char* interface) {
        const auto id = g_dbus_connection_register_object(state.connection, path.c_str(), state.interface(interface),
                                                          &methods, &state, nullptr, nullptr);
        if (id) state.objects.push_back(id);
        return id != 0;
    };
    const std::string folderPaths[] = {itemFolder, promptFolder, sessionFolder};
    bool registered = object(root, "org.freedesktop.Secret.Service") &&
                      object(collectionPath, "org.freedesktop.Secret.Collection") &&
                      object(aliasPath, "org.freedesktop.Secret.Collection");
    for (std::size_t i = 0; i < std::size(state.folders); ++i) {
        // The flag makes GDBus dispatch calls for names that noChildren does not list, which here
        // means every object in the folders.
        const auto id = g_dbus_connection_register_subtree(state.connection, folderPaths[i].c_str(), &folderTable,
                                                           G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                           &state.folders[i], nullptr, nullptr);
        registered = registered && id != 0;
        if (id) state.subtrees.push_back(id);
    }
    // The name is requested last, so a client that sees it appear finds all objects in place.
    // Without queueing, a name that already has an owner is refused at once and not handed over
    // later.
    GVariant* reply =
        registered ? g_dbus_connection_call_sync(
                         state.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                   : nullptr;
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    // 1 is the bus's answer for having become the name's owner. `answer` starts at 0, so a failed
    // registration or call also ends here.
    if (answer != 1) {
        state.failure = error ? error->message : "the name org.freedesktop.secrets was not given";
        if (error) g_error_free(error);
    }
}

// Everything is unregistered before the connection closes and before State is destroyed, because
// the registrations point into it. The introspection goes last, since the interface descriptions
// belong to it. Closing the connection also gives up the name.
StandInSecretService::~StandInSecretService() {
    auto& state = *state_;
    if (state.connection) {
        for (const auto id : state.objects) g_dbus_connection_unregister_object(state.connection, id);
        for (const auto id : state.subtrees) g_dbus_connection_unregister_subtree(state.connection, id);
        g_dbus_connection_close_sync(state.connection, nullptr, nullptr);
        g_object_unref(state.connection);
    }
    if (state.node) g_dbus_node_info_unref(state.node);
}

const std::string& StandInSecretService::failure() const { return state_->failure; }

// Brings items, prompts, faults and counts back to their starting values while connection, name
// and registered objects stay, so cases can share one service.
void StandInSecretService::reset() {
    state_->items.clear();
    state_->prompts.clear();
    state_->storing = Storing::atOnce;
    state_->fault = SecretsFault::error;
    state_->createItemCalls = 0;
    state_->promptsShown = 0;
}

void StandInSecretService::setStoring(Storing storing) { state_->storing = storing; }

// Read when secrets are asked for, so it also applies to faulty items added earlier.
void StandInSecretService::setSecretsFault(SecretsFault fault) { state_->fault = fault; }

// Stores directly, whatever the storing mode, and without counting as a CreateItem call. Adding
// the same service and account again replaces the item, its faulty mark included.
void StandInSecretService::addItem(const std::string& service, const std::string& account, const std::string& secret,
                                   bool faulty) {
    state_->store({.attributes = {{"service", service}, {"account", account}, {"xdg:schema", service}},
                   .label = "Sayloom: " + account,
                   .secret = secret,
                   .faulty = faulty});
}

// Maps account to secret and skips items without an account. When two services have the same
// account, the item whose path sorts last wins.
std::map<std::string, std::string> StandInSecretService::secrets() const {
    std::map<std::string, std::string> secrets;
    for (const auto& [path, item] : state_->items) {
        const auto account = item.attributes.find("account");
        if (account != item.attributes.end()) secrets[account->second] = item.secret;
    }
    return secrets;
}

// Counts every CreateItem call, including those that only replaced an item or ended in a dismissed
// prompt.
int StandInSecretService::createItemCalls() const { return state_->createItemCalls; }

// Counts the prompts a client actually ran; one that was handed out but never called is not
// included.
int StandInSecretService::promptsShown() const { return state_->promptsShown; }

}  // namespace sayloom::test
