#include "desktop_overlay/keyring/secret_store.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelmora::keyring::detail {
namespace {

// The item's attributes find the key again: changing them loses every user's key.
constexpr const char* APPLICATION_ATTRIBUTE = "application";
constexpr const char* APPLICATION = "pelmora-overlay";
constexpr const char* FILE_ATTRIBUTE = "file";
constexpr const char* FILE_NAME = "settings.dpapi";
constexpr const char* SCHEMA_NAME = "org.pelmora.Overlay.SettingsKey";
constexpr const char* KEY_LABEL = "Pelmora Overlay settings key";
// The key is kept as hexadecimal text: some secret stores keep only text.
constexpr std::size_t KEY_TEXT_SIZE = 2 * KEY_SIZE;

SecretSchema schema_with(SecretSchemaFlags flags) {
    SecretSchema made{};
    made.name = SCHEMA_NAME;
    made.flags = flags;
    made.attributes[0].name = APPLICATION_ATTRIBUTE;
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    made.attributes[1].name = FILE_ATTRIBUTE;
    made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
}

// The schema's name goes with a new item, for the user's tools.
const SecretSchema& new_key_schema() {
    static const SecretSchema schema = schema_with(SECRET_SCHEMA_NONE);
    return schema;
}

// WORKAROUND(GNOME Keyring 42, 48): a search that names the schema finds nothing in a locked
// keyring, which keeps the schema's name apart from the attributes it can still match; so the
// search goes by the attributes alone, and a locked key is seen as locked.
const SecretSchema& search_schema() {
    static const SecretSchema schema = schema_with(SECRET_SCHEMA_DONT_MATCH_NAME);
    return schema;
}

struct Attributes {
    Attributes() : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>(APPLICATION_ATTRIBUTE), const_cast<char*>(APPLICATION));
        g_hash_table_insert(table, const_cast<char*>(FILE_ATTRIBUTE), const_cast<char*>(FILE_NAME));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct ErrorSlot {
    ~ErrorSlot() { g_clear_error(&error); }
    GError* error = nullptr;
};

// Cancels every call of the conversation once the limit has passed: a store that holds the
// bus name but never answers would otherwise hold the interface thread for GDBus's default of
// 25 s per call, and the proxy's own timeout can be set only once it has been made.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watch_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        watch_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;  // last: it uses the members above
};

Trouble trouble_of(const GError* error) {
    if (error == nullptr) return Trouble::refused;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return Trouble::locked;
    // Cancelled by the deadline, timed out, a connection that failed or closed: no answer. A
    // remote error that GIO knows no better name for is an answer.
    if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR) return Trouble::no_answer;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            // A store that D-Bus could not start.
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return Trouble::no_answer;
            default:
                break;
        }
    }
    return Trouble::refused;
}

[[noreturn]] void fail(const ErrorSlot& slot) { throw StoreError{trouble_of(slot.error)}; }

// The key from its text; false for text that is not exactly one key.
bool read_key_text(SecretValue* value, Key& key) {
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    if (text == nullptr || length != KEY_TEXT_SIZE) return false;
    std::size_t decoded = 0;
    const char* end = nullptr;
    const bool whole = sodium_hex2bin(key.data(), KEY_SIZE, text, length, nullptr, &decoded, &end) == 0 &&
                       decoded == KEY_SIZE && end == text + length;
    if (!whole) sodium_memzero(key.data(), KEY_SIZE);
    return whole;
}

}  // namespace

Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

struct SecretStore::State {
    explicit State(std::chrono::milliseconds limit) : deadline(limit) {}
    Deadline deadline;
    Owned<SecretService> service;
};

SecretStore::SecretStore(std::chrono::milliseconds limit) : state_(std::make_unique<State>(limit)) {
    GCancellable* cancellable = state_->deadline.cancellable();
    ErrorSlot slot;
    Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &slot.error));
    if (!bus) throw StoreError{Trouble::no_answer};
    // A program that lives in the tray for days outlives a session bus that goes away: GLib
    // would end the whole process then, where the next save should just say so.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // A service of this conversation alone, not libsecret's shared one, so that nothing of it
    // stays bound to a bus or a main context once the conversation is over.
    state_->service.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &slot.error));
    if (!state_->service) fail(slot);
    // The service's later calls are bounded by themselves too, should one go without the
    // cancellable.
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(state_->service.get()), static_cast<gint>(limit_ms));
}

SecretStore::~SecretStore() = default;

FoundKeys SecretStore::keys() {
    Attributes attributes;
    ErrorSlot slot;
    // Without SECRET_SEARCH_UNLOCK: a locked item stays locked and is only counted.
    GList* items =
        secret_service_search_sync(state_->service.get(), &search_schema(), attributes.table,
                                   static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                   state_->deadline.cancellable(), &slot.error);
    if (slot.error != nullptr) fail(slot);
    FoundKeys found;
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) continue;
        auto key = std::make_unique<Key>();
        if (read_key_text(value, *key)) found.readable.push_back(std::move(key));
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

void SecretStore::keep(const Key& key) {
    GCancellable* cancellable = state_->deadline.cancellable();
    ErrorSlot slot;
    Owned<SecretCollection> collection(secret_collection_for_alias_sync(
        state_->service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &slot.error));
    if (slot.error != nullptr) fail(slot);
    if (!collection) throw StoreError{Trouble::no_default};
    // Creating an item in a locked collection would make the store ask for the password.
    if (secret_collection_get_locked(collection.get())) throw StoreError{Trouble::locked};

    char text[KEY_TEXT_SIZE + 1];
    sodium_bin2hex(text, sizeof text, key.data(), KEY_SIZE);
    // libsecret copies the text into memory of its own that is never swapped out.
    SecretValue* value = secret_value_new(text, KEY_TEXT_SIZE, "text/plain");
    sodium_memzero(text, sizeof text);
    Attributes attributes;
    // Replaces only an item with the same attributes that held no readable key.
    Owned<SecretItem> item(secret_item_create_sync(collection.get(), &new_key_schema(), attributes.table, KEY_LABEL,
                                                   value, SECRET_ITEM_CREATE_REPLACE, cancellable, &slot.error));
    secret_value_unref(value);
    if (!item) fail(slot);
}

}  // namespace pelmora::keyring::detail
