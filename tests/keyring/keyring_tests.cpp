// The settings sealed with the user's key from a real secret store: GNOME Keyring, started by
// each test for users of its own, on a session bus of the tests' own.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/keyring/keyring.h"
#include "tests/keyring/keyring_session.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace pelmora::test {
namespace {

const Protection LINUX_PROTECTION{keyring::seal, keyring::open};
const std::string PASSWORD = "a login password";
const ordered_json PANELS =
    ordered_json::parse(R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})");
constexpr std::size_t OVERHEAD = 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

// The item as users' tools see it. Written out here rather than taken from the program: the
// program finds its key again only by exactly these.
const SecretSchema& key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.pelmora.Overlay.SettingsKey";
        made.attributes[0].name = "application";
        made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        made.attributes[1].name = "file";
        made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return made;
    }();
    return schema;
}

struct KeptKey {
    std::string label;
    std::string text;  // as the store keeps it
    bool locked;
};

// Asks the store on this process's session bus, with libsecret, as a user's tools would; never
// unlocks anything.
class StoreView {
public:
    StoreView() {
        GError* error = nullptr;
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service_ == nullptr) fail(error);
        attributes_ = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes_, const_cast<char*>("application"), const_cast<char*>("pelmora-overlay"));
        g_hash_table_insert(attributes_, const_cast<char*>("file"), const_cast<char*>("settings.dpapi"));
    }
    ~StoreView() {
        g_hash_table_unref(attributes_);
        g_object_unref(service_);
    }

    std::vector<KeptKey> keys() const {
        GError* error = nullptr;
        GList* items = secret_service_search_sync(
            service_, &key_schema(), attributes_,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
        if (error != nullptr) fail(error);
        std::vector<KeptKey> kept;
        for (GList* entry = items; entry != nullptr; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            KeptKey key{"", "", secret_item_get_locked(item) != FALSE};
            gchar* label = secret_item_get_label(item);
            key.label = label;
            g_free(label);
            if (SecretValue* value = secret_item_get_secret(item)) {
                key.text = secret_value_get_text(value);
                secret_value_unref(value);
            }
            kept.push_back(key);
        }
        g_list_free_full(items, g_object_unref);
        return kept;
    }

    void remove_keys() const {
        GError* error = nullptr;
        secret_service_clear_sync(service_, &key_schema(), attributes_, nullptr, &error);
        if (error != nullptr) fail(error);
    }

    // Puts `text` in place of the key, in the default collection.
    void replace_key_with(const std::string& text) const {
        GError* error = nullptr;
        SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
        secret_service_store_sync(service_, &key_schema(), attributes_, SECRET_COLLECTION_DEFAULT, "replaced", value,
                                  nullptr, &error);
        secret_value_unref(value);
        if (error != nullptr) fail(error);
    }

    bool default_collection_locked() const {
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        if (collection == nullptr) throw std::runtime_error("no default collection");
        const bool locked = secret_collection_get_locked(collection) != FALSE;
        g_object_unref(collection);
        return locked;
    }

private:
    [[noreturn]] static void fail(GError* error) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }

    SecretService* service_ = nullptr;
    GHashTable* attributes_ = nullptr;
};

std::string only_key_text() {
    const auto keys = StoreView().keys();
    if (keys.size() != 1) throw std::runtime_error("not one key but " + std::to_string(keys.size()));
    return keys.front().text;
}

std::vector<std::uint8_t> key_bytes(const std::string& text) {
    std::vector<std::uint8_t> key(crypto_secretbox_KEYBYTES);
    std::size_t length = 0;
    if (sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size()) {
        throw std::runtime_error("not a key");
    }
    return key;
}

// Every place under `folder` where one of `needles` is written in the clear.
std::vector<std::string> clear_text_under(const fs::path& folder, const std::vector<std::string>& needles) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = file_bytes(entry.path());
        for (const std::string& needle : needles) {
            if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end()) {
                found.push_back(entry.path().filename().string() + " holds " + std::to_string(needle.size()) +
                                " bytes of secret");
            }
        }
    }
    return found;
}

// The link's parts that must never reach the disk in the clear.
std::vector<std::string> link_needles() { return {KEY, normal_link("units=metric"), "sim-overlay", "units=metric"}; }

// The calls among `calls` that make the store ask the user something: an unlock, a new
// collection (which asks for its password), or the prompt itself.
std::vector<std::string> asking_calls(const std::vector<std::string>& calls) {
    std::vector<std::string> asking;
    for (const std::string& call : calls) {
        if (call == "org.freedesktop.Secret.Service.Unlock" ||
            call == "org.freedesktop.Secret.Service.CreateCollection" ||
            call.rfind("org.freedesktop.Secret.Prompt.", 0) == 0) {
            asking.push_back(call);
        }
    }
    return asking;
}

bool holds(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

std::string unavailable_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const UnavailableError& failure) {
        return failure.what();
    } catch (const std::exception& failure) {
        return std::string("another failure: ") + failure.what();
    }
    return "no failure";
}

class Keyring : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        session.start_keyring("driver", PASSWORD);
    }

    SettingsStore store(const fs::path& folder) const { return SettingsStore(folder, POLICY, LINUX_PROTECTION); }
    SettingsStore store() const { return store(data); }

    void expect_load_message(const fs::path& folder) const {
        try {
            store(folder).load();
            ADD_FAILURE() << "the settings were opened";
        } catch (const InvalidValueError& failure) {
            EXPECT_EQ(std::string(failure.what()), SETTINGS_LOAD_ERROR);
        }
    }

    KeyringSession session;
};

// No session bus at all, and none that D-Bus could start: the address leads nowhere.
class NoSessionBus : public ScratchFolder {
protected:
    void SetUp() override {
        // GLib keeps the first session bus a process connects to; CTest runs each case alone.
        if (KeyringSession::on_test_bus()) GTEST_SKIP() << "this process is already on a session bus";
        ScratchFolder::SetUp();
        bus = std::make_unique<SessionBusAddress>("unix:path=" + (root / "no-bus").string());
    }
    void TearDown() override {
        bus.reset();
        ScratchFolder::TearDown();
    }
    std::unique_ptr<SessionBusAddress> bus;
};

}  // namespace

TEST_F(NoSessionBus, NothingIsStoredInTheClearAndNothingIsLost) {
    const SettingsStore store(data, POLICY, LINUX_PROTECTION);
    EXPECT_EQ(unavailable_text([&store] { store.save(Settings(link("units=metric"))); }),
              keyring::NO_KEYRING_SAVE_MESSAGE);
    EXPECT_FALSE(fs::exists(data));

    // An earlier file, in the sealed form, stays byte for byte.
    std::vector<std::uint8_t> earlier(OVERHEAD + 100);
    randombytes_buf(earlier.data(), earlier.size());
    earlier[0] = 1;
    fs::create_directories(data);
    write_bytes(data / "settings.dpapi", earlier);
    EXPECT_EQ(unavailable_text([&store] { store.save(Settings(link("units=metric"))); }),
              keyring::NO_KEYRING_SAVE_MESSAGE);
    EXPECT_EQ(unavailable_text([&store] { store.load(); }), keyring::NO_KEYRING_LOAD_MESSAGE);
    EXPECT_EQ(file_bytes(data / "settings.dpapi"), earlier);
    EXPECT_EQ(temporaries(data), std::vector<std::string>{});
    EXPECT_EQ(clear_text_under(root, link_needles()), std::vector<std::string>{});

    // A file that no seal made is refused before any store is asked.
    write_bytes(data / "settings.dpapi", bytes_of("not sealed"));
    try {
        store.load();
        ADD_FAILURE() << "opened";
    } catch (const InvalidValueError& failure) {
        EXPECT_EQ(std::string(failure.what()), SETTINGS_LOAD_ERROR);
    }
}

TEST_F(Keyring, SaveAndLoadGoThroughTheUsersKeyInTheStore) {
    const Settings record(link("units=metric&theme=dark"), Layout(80, 33, 67), PANELS);
    store().save(record);
    const auto loaded = store().load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->url(), normal_link("units=metric"));
    EXPECT_EQ(loaded->layout(), Layout(80, 33, 67));
    EXPECT_EQ(loaded->panels(), PANELS);

    // One key, in the user's keyring, under a label the user can recognise.
    const auto keys = StoreView().keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].label, "Pelmora Overlay settings key");
    EXPECT_FALSE(keys[0].locked);
    ASSERT_EQ(keys[0].text.size(), 64u);
    const auto key = key_bytes(keys[0].text);

    // The file is the format byte, the nonce and secretbox's output under exactly that key.
    const auto sealed = file_bytes(data / "settings.dpapi");
    const std::string text = settings_text(record, POLICY);
    ASSERT_EQ(sealed.size(), OVERHEAD + text.size());
    EXPECT_EQ(sealed[0], 1);
    std::vector<std::uint8_t> opened(text.size());
    const unsigned char* nonce = sealed.data() + 1;
    ASSERT_EQ(crypto_secretbox_open_easy(opened.data(), nonce + crypto_secretbox_NONCEBYTES,
                                         sealed.size() - 1 - crypto_secretbox_NONCEBYTES, nonce, key.data()),
              0);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), text);

    // Nothing of the link, nor the key, is on the disk in the clear.
    auto needles = link_needles();
    needles.push_back(keys[0].text);
    needles.emplace_back(key.begin(), key.end());
    EXPECT_EQ(clear_text_under(data, needles), std::vector<std::string>{});

    // The next save keeps the key and draws a new nonce.
    store().save(Settings(link("units=metric"), Layout(50, 0, 100)));
    EXPECT_EQ(only_key_text(), keys[0].text);
    const auto resealed = file_bytes(data / "settings.dpapi");
    EXPECT_FALSE(std::equal(sealed.begin() + 1, sealed.begin() + 25, resealed.begin() + 1));
    EXPECT_EQ(store().load()->layout(), Layout(50, 0, 100));
}

TEST_F(Keyring, EachUserOpensOnlyTheirOwnSettingsAndTheKeyOutlivesTheStore) {
    store().save(Settings(link()));
    const std::string driver_key = only_key_text();

    // Another user of the machine, with a keyring of their own, has no key for the file, and
    // their own key, made at their first save, does not open it either.
    session.start_keyring("guest", "another password");
    expect_load_message(data);
    const fs::path guest_data = root / "guest" / "PelmoraOverlay";
    store(guest_data).save(Settings(link(), Layout(60, 60, 60)));
    EXPECT_NE(only_key_text(), driver_key);
    expect_load_message(data);
    EXPECT_EQ(store(guest_data).load()->layout(), Layout(60, 60, 60));

    // The first user's key was kept by their keyring, not by the program.
    session.start_keyring("driver", PASSWORD);
    EXPECT_EQ(only_key_text(), driver_key);
    EXPECT_EQ(store().load()->url(), normal_link());
    expect_load_message(guest_data);
}

TEST_F(Keyring, ChangedShortOrLongerFilesGiveTheLoadMessageAndStayAsTheyWere) {
    store().save(Settings(link()));
    const auto sealed = file_bytes(data / "settings.dpapi");
    ASSERT_GT(sealed.size(), OVERHEAD);
    const auto flipped = [&sealed](std::size_t at) {
        auto bytes = sealed;
        bytes[at] ^= 0x01;
        return bytes;
    };
    const auto cut = [&sealed](std::size_t size) {
        return std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + size);
    };
    auto longer = sealed;
    longer.push_back(0);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"format byte", flipped(0)},
        {"nonce", flipped(1)},
        {"tag", flipped(1 + crypto_secretbox_NONCEBYTES)},
        {"cipher text", flipped(sealed.size() - 1)},
        {"empty", {}},
        {"format byte only", cut(1)},
        {"one byte short of a tag", cut(OVERHEAD - 1)},
        {"a tag without text", cut(OVERHEAD)},
        {"one byte short", cut(sealed.size() - 1)},
        {"one byte longer", longer},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_bytes(data / "settings.dpapi", bytes);
        expect_load_message(data);
        EXPECT_EQ(file_bytes(data / "settings.dpapi"), bytes);
    }
    write_bytes(data / "settings.dpapi", sealed);
    EXPECT_EQ(store().load()->url(), normal_link());
}

TEST_F(Keyring, AKeyThatIsGoneOrDamagedGivesTheLoadMessageAndTheNextSaveMakesANewOne) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"removed", [] { StoreView().remove_keys(); }},
        {"not hexadecimal", [] { StoreView().replace_key_with(std::string(64, 'z')); }},
        {"too short", [] { StoreView().replace_key_with(std::string(62, 'a')); }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        store().save(Settings(link()));
        const std::string before = only_key_text();
        damage();
        expect_load_message(data);

        store().save(Settings(link(), Layout(70, 0, 0)));
        const std::string after = only_key_text();
        EXPECT_NE(after, before);
        EXPECT_EQ(after.size(), 64u);
        EXPECT_EQ(store().load()->layout(), Layout(70, 0, 0));
    }
}

TEST_F(Keyring, AStoreThatStoppedLosesNothingAndSaysWhatIsMissing) {
    store().save(Settings(link("units=metric")));
    const auto sealed = file_bytes(data / "settings.dpapi");
    session.stop_keyring();

    EXPECT_EQ(unavailable_text([this] { store().save(Settings(link(), Layout(50, 50, 50))); }),
              keyring::NO_KEYRING_SAVE_MESSAGE);
    EXPECT_EQ(unavailable_text([this] { store().load(); }), keyring::NO_KEYRING_LOAD_MESSAGE);
    EXPECT_EQ(file_bytes(data / "settings.dpapi"), sealed);
    EXPECT_EQ(temporaries(data), std::vector<std::string>{});

    session.start_keyring("driver", PASSWORD);
    EXPECT_EQ(store().load()->url(), normal_link("units=metric"));
}

TEST_F(Keyring, ALockedKeyringIsNeitherUnlockedNorAskedToBe) {
    store().save(Settings(link()));
    const auto sealed = file_bytes(data / "settings.dpapi");
    // A start as after a login that did not unlock the keyring: every collection locked.
    session.start_keyring("driver", std::nullopt);
    StoreCallWatch watch;

    EXPECT_EQ(unavailable_text([this] { store().load(); }), keyring::LOCKED_LOAD_MESSAGE);
    EXPECT_EQ(unavailable_text([this] { store().save(Settings(link(), Layout(50, 50, 50))); }),
              keyring::LOCKED_SAVE_MESSAGE);
    // Nor does a save into another folder make a second key beside the locked one.
    EXPECT_EQ(unavailable_text([this] { store(root / "elsewhere").save(Settings(link())); }),
              keyring::LOCKED_SAVE_MESSAGE);
    const auto calls = watch.calls();
    EXPECT_TRUE(holds(calls, "org.freedesktop.Secret.Service.SearchItems"));
    EXPECT_EQ(asking_calls(calls), std::vector<std::string>{});
    EXPECT_TRUE(StoreView().default_collection_locked());
    EXPECT_EQ(file_bytes(data / "settings.dpapi"), sealed);
    EXPECT_EQ(temporaries(data), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root / "elsewhere"));

    session.start_keyring("driver", PASSWORD);
    EXPECT_EQ(StoreView().keys().size(), 1u);
    EXPECT_EQ(store().load()->url(), normal_link());
}

TEST_F(Keyring, AStoreWithoutADefaultKeyringGetsNoKeyMadeByPrompting) {
    // A user whose keyring was never made: a collection would have to be made, which asks for
    // its password.
    session.start_keyring("newcomer", std::nullopt);
    StoreCallWatch watch;
    EXPECT_EQ(unavailable_text([this] { store().save(Settings(link())); }), keyring::NO_DEFAULT_KEYRING_SAVE_MESSAGE);
    const auto calls = watch.calls();
    EXPECT_TRUE(holds(calls, "org.freedesktop.Secret.Service.ReadAlias"));
    EXPECT_EQ(asking_calls(calls), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(StoreView().keys().size(), 0u);
}

TEST_F(Keyring, AStoreThatTakesTheBusNameButNeverAnswersIsGivenUpOn) {
    store().save(Settings(link()));
    const auto sealed = file_bytes(data / "settings.dpapi");
    session.pause_keyring();
    // Left to itself GDBus waits 25 s for each answer, and one load asks several times. The
    // bound is no speed goal: it tells a conversation given up on from one that waited.
    const auto bounded = [](const std::function<void()>& action) {
        const auto begin = std::chrono::steady_clock::now();
        const std::string text = unavailable_text(action);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 4 * keyring::ANSWER_LIMIT);
        return text;
    };
    EXPECT_EQ(bounded([this] { store().load(); }), keyring::NO_KEYRING_LOAD_MESSAGE);
    EXPECT_EQ(bounded([this] { store().save(Settings(link(), Layout(50, 50, 50))); }),
              keyring::NO_KEYRING_SAVE_MESSAGE);
    EXPECT_EQ(file_bytes(data / "settings.dpapi"), sealed);
    session.resume_keyring();
    EXPECT_EQ(store().load()->url(), normal_link());
}

TEST_F(Keyring, NeitherTheKeyNorTheOpenedTextIsLeftInFreedMemory) {
    store().save(Settings(link()));
    const auto key = key_bytes(only_key_text());
    const std::string key_text(key.begin(), key.end());
    // Only the opened text holds the record's JSON; the loaded record holds the link alone.
    const std::string member = R"({"url": ")" + normal_link() + "\"";
    standin::Win32StandIn heap;  // its heap watch sees every block this program frees

    heap.watch_freed_text(key_text);
    store().save(Settings(link()));
    ASSERT_TRUE(store().load());
    EXPECT_EQ(heap.freed_blocks_holding_text(), 0u) << "the key was freed unwiped";

    heap.watch_freed_text(member);
    ASSERT_TRUE(store().load());
    EXPECT_EQ(heap.freed_blocks_holding_text(), 0u) << "the opened text was freed unwiped";

    // The watch does see such bytes when they are freed as they are.
    { const std::string copy = key_text + member; }
    EXPECT_GT(heap.freed_blocks_holding_text(), 0u);
}

}  // namespace pelmora::test
