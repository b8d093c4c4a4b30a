#pragma once

// The settings' secret on a Linux desktop: sealed with a key of the user's own, which the
// desktop's secret store (the Secret Service: GNOME Keyring, KWallet and others) keeps. No Qt.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pelmora::keyring {

// What the user is told when the secret store cannot help now. Saving and the load at start
// show these texts; nothing was stored and nothing was lost.
inline constexpr std::string_view NO_KEYRING_SAVE_MESSAGE =
    "Settings not saved: no keyring answered. Start your desktop's keyring (GNOME Keyring, or KWallet with its "
    "Secret Service; install one if there is none), then save again.";
inline constexpr std::string_view LOCKED_SAVE_MESSAGE =
    "Settings not saved: your keyring is locked. Unlock it (for example in Passwords and Keys), then save again.";
inline constexpr std::string_view NO_DEFAULT_KEYRING_SAVE_MESSAGE =
    "Settings not saved: your desktop has no default keyring to keep their key in. Create one or choose one as "
    "the default (for example in Passwords and Keys), then save again.";
inline constexpr std::string_view REFUSED_SAVE_MESSAGE =
    "Settings not saved: your keyring did not keep their key. Check your desktop's keyring, then save again.";
inline constexpr std::string_view NO_KEYRING_LOAD_MESSAGE =
    "Saved settings not opened: no keyring answered. Start your desktop's keyring (GNOME Keyring, or KWallet with "
    "its Secret Service; install one if there is none), then restart Pelmora Overlay.";
inline constexpr std::string_view LOCKED_LOAD_MESSAGE =
    "Saved settings not opened: your keyring is locked. Unlock it (for example in Passwords and Keys), then "
    "restart Pelmora Overlay.";

// How long one seal or open may wait for the secret store before it counts as not answering.
inline constexpr std::chrono::milliseconds ANSWER_LIMIT{5000};

// Seals `data` for the current user; the first seal makes the user's key. Never asks to unlock
// anything. UnavailableError with one of the save messages above when the store cannot keep or
// give the key now.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> data);

// Opens what `seal` made for this user; the result is the caller's to zero. Never asks to unlock
// anything. SystemError for a form that is not sealed, a changed byte, another user's key or no
// key at all; UnavailableError with one of the load messages above when the store cannot give
// the key now.
std::vector<std::uint8_t> open(std::span<const std::uint8_t> sealed);

}  // namespace pelmora::keyring
