#include "platform/keychain/Store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>

namespace veldrin::keychain {
namespace {

// unique_ptr skips its deleter on null, so the error of a call that succeeded, still null, never
// reaches g_error_free.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Items of other programs match as well: only the attributes count, not the schema name.
const SecretSchema* schema() {
    // Built once and kept for the life of the process, so no caller unrefs it.
    static const SecretSchema* s =
        secret_schema_new("dev.veldrin.Keychain", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "group", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

// The attribute table borrows the strings of `a`.
HashPtr table(const Attributes& a) {
    HashPtr t(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(t.get(), const_cast<char*>("service"),
                        const_cast<char*>(a.service.c_str()));
    g_hash_table_insert(t.get(), const_cast<char*>("account"),
                        const_cast<char*>(a.account.c_str()));
    // Without a group the key is left out, not set to an empty value. A table of just service and
    // account therefore also matches items that carry some group.
    if (a.group) {
        g_hash_table_insert(t.get(), const_cast<char*>("group"),
                            const_cast<char*>(a.group->c_str()));
    }
    return t;
}

// The shared session-bus connection that libsecret uses must not end the process when the bus
// goes away (GDBus's default for bus singletons).
void keepProcessOnBusLoss() {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (bus) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
}

// Null when the service cannot be reached, which the callers turn into Status::Error.
ServicePtr service() {
    keepProcessOnBusLoss();
    GError* raw = nullptr;
    ServicePtr s(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    return s;
}

// Items that match, locked ones included; never unlocks.
struct Found {
    // Tells a failed search from one without matches, since `items` is null in both cases.
    bool ok = false;
    GList* items = nullptr;
    Found() = default;
    // The list and its item references have one owner; a copy would free them twice. Item pointers
    // taken from the list are borrowed and end with this object.
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    ~Found() { g_list_free_full(items, g_object_unref); }
};

// Expects a fresh `out`: a list already in it would be overwritten without being freed.
void search(SecretService* s, const Attributes& a, SecretSearchFlags flags, Found& out) {
    HashPtr attrs = table(a);
    GError* raw = nullptr;
    out.items = secret_service_search_sync(s, schema(), attrs.get(), flags, nullptr, &raw);
    ErrorPtr error(raw);
    // Success is judged by the error alone, because GLib's empty list is a null pointer.
    out.ok = !error;
}

// Locked state of the default collection: true when locked, false when unlocked, absent when
// there is none or it cannot be asked.
std::optional<bool> defaultCollectionLocked(SecretService* s) {
    GError* raw = nullptr;
    CollectionPtr c(secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!c) return std::nullopt;
    return secret_collection_get_locked(c.get()) != FALSE;
}

// Explains an empty search: with the default collection locked the answer is Locked, as the item
// cannot be ruled out. An unlocked, absent or unreadable collection gives NotFound.
Status absentOrLocked(SecretService* s) {
    auto locked = defaultCollectionLocked(s);
    return locked.value_or(false) ? Status::Locked : Status::NotFound;
}

}  // namespace

const char* statusName(Status status) {
    switch (status) {
        case Status::Success:
            return "success";
        case Status::NotFound:
            return "not found";
        case Status::Locked:
            return "locked";
        case Status::Error:
            return "error";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new Status lacks a name.
    return "error";
}

// OPENSSL_cleanse is used because a plain memset just before clear() could be optimised away. It
// must run first, while size() still covers the content.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The old content is wiped before the assignment, which may free its buffer. Without the
// self-check, `b = b` would wipe the very data it is about to copy.
Bytes& Bytes::operator=(const Bytes& other) {
    if (this != &other) {
        wipe(data_);
        data_ = other.data_;
    }
    return *this;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    // Self-move must leave the content alone, and the wipe would destroy it.
    if (this != &other) {
        wipe(data_);
        data_ = std::move(other.data_);
    }
    return *this;
}

Bytes::~Bytes() {
    wipe(data_);
}

LookupResult Store::lookup(const Attributes& attributes) const {
    ServicePtr s = service();
    if (!s) return {Status::Error, {}};
    Found found;
    search(s.get(), attributes, SECRET_SEARCH_LOAD_SECRETS, found);
    if (!found.ok) return {Status::Error, {}};
    if (!found.items) return {absentOrLocked(s.get()), {}};
    // Without SECRET_SEARCH_ALL the search yields at most one item, so the head of the list is the
    // whole result.
    auto* item = static_cast<SecretItem*>(found.items->data);
    // Tested before the secret is fetched: a locked item has none loaded, and would otherwise come
    // out as Error.
    if (secret_item_get_locked(item)) return {Status::Locked, {}};
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {Status::Error, {}};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // The explicit length keeps zero bytes inside the secret. The copy is needed because `data`
    // belongs to `value`, which goes away on return.
    return {Status::Success, Bytes(std::string(data, length))};
}

// Changes the secret of an existing item in place, leaving its label and attributes alone. It
// never creates an item; without a match the result is NotFound or Locked.
Status Store::update(const Attributes& attributes, const std::string& data) const {
    ServicePtr s = service();
    if (!s) return Status::Error;
    Found found;
    search(s.get(), attributes, SECRET_SEARCH_NONE, found);
    if (!found.ok) return Status::Error;
    if (!found.items) return absentOrLocked(s.get());
    auto* item = static_cast<SecretItem*>(found.items->data);
    if (secret_item_get_locked(item)) return Status::Locked;
    ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    return ok ? Status::Success : Status::Error;
}

Status Store::add(const Attributes& attributes, const std::string& data,
                  const std::string& label) const {
    ServicePtr s = service();
    if (!s) return Status::Error;
    // Storing into a locked collection would ask the user to unlock it; report it instead.
    if (defaultCollectionLocked(s.get()).value_or(false)) return Status::Locked;
    // An absent collection, or one whose state could not be read, gets this far too, and the store
    // call decides the outcome.
    HashPtr attrs = table(attributes);
    ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok =
        secret_service_store_sync(s.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    return ok ? Status::Success : Status::Error;
}

Status Store::remove(const Attributes& attributes) const {
    ServicePtr s = service();
    if (!s) return Status::Error;
    Found found;
    // SECRET_SEARCH_ALL is needed to delete every match rather than just the first.
    search(s.get(), attributes, SECRET_SEARCH_ALL, found);
    if (!found.ok) return Status::Error;
    if (!found.items) return absentOrLocked(s.get());
    // All items are checked before the first deletion, so one locked match means that nothing is
    // removed.
    for (GList* l = found.items; l; l = l->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return Status::Locked;
    }
    Status result = Status::Success;
    for (GList* l = found.items; l; l = l->next) {
        GError* raw = nullptr;
        gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
        ErrorPtr error(raw);
        // A failure does not stop the loop. If the second of three deletions fails, the first and
        // third items are still gone and the result is Error.
        if (!ok) result = Status::Error;
    }
    return result;
}

std::optional<bool> defaultCollectionLocked() {
    ServicePtr s = service();
    if (!s) return std::nullopt;
    return defaultCollectionLocked(s.get());
}

// Looks for a running secret service first, then for one the bus could start on demand. Both
// questions go to the bus daemon itself, so asking does not start the service.
Availability availability() {
    GError* raw = nullptr;
    // A private connection: the shared one would stay with the process, and a failed attempt
    // must not be remembered.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!address) return Availability::NoSessionBus;
    raw = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    g_free(address);
    error.reset(raw);
    if (!bus) return Availability::NoSessionBus;
    std::unique_ptr<GDBusConnection, ObjectUnref> connection(bus);
    // Returns a reply the caller must unref, or null on any failure, which then counts as "not
    // found". Each call waits at most 5000 ms, so the two together can block for about ten
    // seconds.
    auto ask = [&](const char* method, GVariant* parameters) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        found = has;
    }
    if (!found) {
        if (GVariant* names = ask("ListActivatableNames", nullptr)) {
            GVariantIter* iter = nullptr;
            g_variant_get(names, "(as)", &iter);
            const gchar* name = nullptr;
            // "&s" lends pointers into `names`, so the strings are not freed here and `names` must
            // outlive the loop.
            while (g_variant_iter_loop(iter, "&s", &name)) {
                if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
            }
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
    }
    // Closed explicitly while `connection` still holds its reference, which is dropped on return.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return found ? Availability::Available : Availability::NoSecretService;
}

}  // namespace veldrin::keychain
