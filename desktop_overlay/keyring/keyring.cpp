#include "desktop_overlay/keyring/keyring.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/keyring/secret_store.h"

namespace pelmora::keyring {
namespace {

using detail::Key;
using detail::StoreError;
using detail::Trouble;

// The sealed form: a format byte, the nonce, then secretbox's output (its tag and the cipher
// text).
constexpr std::uint8_t FORMAT = 1;
constexpr std::size_t HEADER_SIZE = 1;
constexpr std::size_t NONCE_SIZE = crypto_secretbox_NONCEBYTES;
constexpr std::size_t TAG_SIZE = crypto_secretbox_MACBYTES;
constexpr std::size_t OVERHEAD = HEADER_SIZE + NONCE_SIZE + TAG_SIZE;
static_assert(crypto_secretbox_KEYBYTES == detail::KEY_SIZE);

void ready() {
    if (sodium_init() < 0) throw SystemError("The cipher library could not start.");
}

std::string_view save_message(Trouble trouble) {
    switch (trouble) {
        case Trouble::no_answer:
            return NO_KEYRING_SAVE_MESSAGE;
        case Trouble::locked:
            return LOCKED_SAVE_MESSAGE;
        case Trouble::no_default:
            return NO_DEFAULT_KEYRING_SAVE_MESSAGE;
        case Trouble::refused:
            break;
    }
    return REFUSED_SAVE_MESSAGE;
}

// Seals with `key`; an empty input is sealed as well (libsodium takes no null message).
std::vector<std::uint8_t> seal_with(const Key& key, std::span<const std::uint8_t> data) {
    static const unsigned char nothing = 0;
    std::vector<std::uint8_t> sealed(OVERHEAD + data.size());
    sealed[0] = FORMAT;
    unsigned char* nonce = sealed.data() + HEADER_SIZE;
    randombytes_buf(nonce, NONCE_SIZE);
    crypto_secretbox_easy(nonce + NONCE_SIZE, data.empty() ? &nothing : data.data(), data.size(), nonce, key.data());
    return sealed;
}

// The opened bytes, or none when `key` is not the one that sealed them or a byte was changed.
std::optional<std::vector<std::uint8_t>> open_with(const Key& key, std::span<const std::uint8_t> sealed) {
    const unsigned char* nonce = sealed.data() + HEADER_SIZE;
    const unsigned char* box = nonce + NONCE_SIZE;
    const std::size_t box_size = sealed.size() - HEADER_SIZE - NONCE_SIZE;
    // Sized once, before anything is written to it: it never moves, so no copy is left behind.
    std::vector<std::uint8_t> opened(std::max<std::size_t>(box_size - TAG_SIZE, 1));
    if (crypto_secretbox_open_easy(opened.data(), box, box_size, nonce, key.data()) != 0) return std::nullopt;
    opened.resize(box_size - TAG_SIZE);
    return opened;
}

}  // namespace

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> data) {
    ready();
    try {
        detail::SecretStore store(ANSWER_LIMIT);
        detail::FoundKeys found = store.keys();
        if (!found.readable.empty()) return seal_with(*found.readable.front(), data);
        // A key that only an unlock would give may have sealed the settings file: a new one
        // would make it unreadable for good.
        if (found.locked) throw StoreError{Trouble::locked};
        Key key;
        randombytes_buf(key.data(), detail::KEY_SIZE);
        store.keep(key);
        return seal_with(key, data);
    } catch (const StoreError& error) {
        throw UnavailableError(std::string(save_message(error.trouble)));
    }
}

std::vector<std::uint8_t> open(std::span<const std::uint8_t> sealed) {
    ready();
    // A form that no seal made is refused before the secret store is asked.
    if (sealed.size() < OVERHEAD || sealed[0] != FORMAT) throw SystemError("The settings are not sealed.");
    detail::FoundKeys found;
    try {
        found = detail::SecretStore(ANSWER_LIMIT).keys();
    } catch (const StoreError& error) {
        if (error.trouble == Trouble::no_answer) throw UnavailableError(std::string(NO_KEYRING_LOAD_MESSAGE));
        if (error.trouble == Trouble::locked) throw UnavailableError(std::string(LOCKED_LOAD_MESSAGE));
        throw SystemError("The secret store refused the settings key.");
    }
    for (const auto& key : found.readable) {
        if (auto opened = open_with(*key, sealed)) return *std::move(opened);
    }
    if (found.locked) throw UnavailableError(std::string(LOCKED_LOAD_MESSAGE));
    throw SystemError("No settings key of this user opens the settings.");
}

}  // namespace pelmora::keyring
