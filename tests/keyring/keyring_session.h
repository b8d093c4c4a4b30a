#pragma once

// GNOME Keyring on a session bus of the tests' own, as a desktop login has them, so that
// nothing of the machine's own session or keyrings is touched. The bus starts no service by
// itself, so no store and no prompter appears that a test did not start.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pelmora::test {

// A test's secret store: GNOME Keyring for users whose homes are the session's own, one user
// at a time, on the process's test bus.
class KeyringSession {
public:
    // The process's session bus is the test bus from now on: GLib keeps the first session bus
    // it connects to for the whole process, so every session of a process shares one bus.
    KeyringSession();
    // Ends the keyring and removes the session's folder.
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Whether this process uses the test bus as its session bus.
    static bool on_test_bus();

    // A home of the session's own for `user`: the user's keyrings are kept there.
    std::filesystem::path home(const std::string& user) const;

    // Starts GNOME Keyring for `user`, ending one that runs. With a password, the user's login
    // keyring (made at the first start, the default collection) is unlocked with it, as a login
    // does; without one, every keyring of the user stays locked. Returns once the store holds
    // its bus name.
    void start_keyring(const std::string& user, const std::optional<std::string>& password);
    void stop_keyring();
    // The store keeps its bus name and answers nothing until it is resumed.
    void pause_keyring();
    void resume_keyring();

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> keyring_;
    int keyring_starts_ = 0;
};

// Records every method call sent to the secret store on the test bus, as a bus monitor sees
// it. Needs the test bus: a KeyringSession made before it.
class StoreCallWatch {
public:
    StoreCallWatch();
    ~StoreCallWatch();
    StoreCallWatch(const StoreCallWatch&) = delete;
    StoreCallWatch& operator=(const StoreCallWatch&) = delete;

    // The calls so far, as "interface.member", once every call made before has been seen.
    std::vector<std::string> calls();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Points this process's session bus at `address` for the scope's life (GLib reads it when it
// first connects), and back to what it was afterwards.
class SessionBusAddress {
public:
    explicit SessionBusAddress(const std::string& address);
    ~SessionBusAddress();
    SessionBusAddress(const SessionBusAddress&) = delete;
    SessionBusAddress& operator=(const SessionBusAddress&) = delete;

private:
    std::optional<std::string> before_;
};

}  // namespace pelmora::test
