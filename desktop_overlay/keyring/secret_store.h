#pragma once

// The user's settings key in the desktop's secret store, reached through libsecret.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace pelmora::keyring::detail {

inline constexpr std::size_t KEY_SIZE = 32;

// A key in memory that is zeroed before the memory is given up. Never copied.
class Key {
public:
    Key() = default;
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }

private:
    std::array<unsigned char, KEY_SIZE> bytes_{};
};

// Why the store could not do what was asked.
enum class Trouble {
    no_answer,   // no secret store on the session bus, or none that answered in time
    locked,      // the key, or the collection it would go into, is locked
    no_default,  // no default collection to keep a new key in
    refused,     // the store answered with an error
};

struct StoreError {
    Trouble trouble;
};

struct FoundKeys {
    std::vector<std::unique_ptr<Key>> readable;
    bool locked = false;  // a key exists that only an unlock would give
};

// One conversation with the secret store, from connecting to the last answer, cancelled once
// `limit` has passed. Never unlocks anything, so it never makes the store prompt. Every call
// throws StoreError.
class SecretStore {
public:
    explicit SecretStore(std::chrono::milliseconds limit);
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // The user's settings keys, in any collection, that can be read without an unlock.
    FoundKeys keys();
    // Keeps `key` as the user's settings key in the default collection, when that is unlocked.
    void keep(const Key& key);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelmora::keyring::detail
