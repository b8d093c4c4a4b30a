/*
 * Runs a real GNOME Keyring daemon on a private session bus, so that tests can start, stop and
 * freeze a secret store and read back which calls reached it. Constructing the first
 * KeyringSession starts the bus, which later sessions share until the process ends; each session
 * has its own scratch folder and at most one daemon at a time. StoreCallWatch opens a second
 * connection to that bus and turns it into a monitor, so a KeyringSession has to be constructed
 * before it. SessionBusAddress stands apart from both and swaps the bus address in the environment
 * for as long as it lives.
 */
#include "tests/keyring/keyring_session.h"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/scratch_directory.h"

namespace fs = std::filesystem;

namespace pelmora::test {
namespace {

constexpr auto START_LIMIT = std::chrono::seconds(20);

// A session bus as a login's, without the folders of service files that would let it start
// the machine's GNOME Keyring, or its prompter, by itself.
std::string bus_configuration(const fs::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Polls every 20 ms until the condition holds, and returns false once START_LIMIT has passed. The
// condition is tested before the clock, so it runs at least once and an already true one returns
// without sleeping. Whatever the condition throws goes straight to the caller.
template <typename Condition>
bool wait_until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The process's session bus from its first use to the end of the process.
class TestBus {
public:
    TestBus() : folder_(make_scratch_directory("pelmora-bus")) {
        const fs::path configuration = folder_ / "bus.conf";
        std::ofstream(configuration) << bus_configuration(folder_ / "bus");
        daemon_ = std::make_unique<ChildProcess>(ProcessSpec{
            {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + configuration.string()},
            {},
            {}});
        // The daemon prints its address as one line, so the newline shows both that the address is
        // complete and that the erase below will find its end.
        if (!daemon_->wait_for_output("\n", START_LIMIT)) throw std::runtime_error("the session bus did not start");
        address_ = daemon_->current_output();
        address_.erase(address_.find('\n'));
        // This has to come before g_bus_get_sync, which takes the address from the environment and
        // then hands the same shared connection to the whole process. Child processes started
        // later inherit the variable too, which is how the keyring finds this bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (connection_ == nullptr) throw std::runtime_error(error->message);
        // GLib would end the process when the bus goes away at the end.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    // The connection is released before the daemon gets its signal, and the folder goes last
    // because the bus socket lies in it. The error code keeps a failed removal from throwing out
    // of the destructor.
    ~TestBus() {
        g_object_unref(connection_);
        kill(daemon_->pid(), SIGTERM);
        daemon_->finish(std::chrono::seconds(10));
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    GDBusConnection* connection() const { return connection_; }
    const std::string& address() const { return address_; }

    // Asks the bus itself, not the owner of the name, so the answer comes even when the owner is
    // frozen, and asking starts no service. Throws if the bus gives no answer within 5 seconds.
    bool name_has_owner(const char* name) const {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (answer == nullptr) {
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error(message);
        }
        gboolean owned = FALSE;
        g_variant_get(answer, "(b)", &owned);
        g_variant_unref(answer);
        return owned != FALSE;
    }

private:
    fs::path folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
};

// Empty until a KeyringSession fills it. Code that dereferences the result relies on that having
// happened.
std::unique_ptr<TestBus>& test_bus() {
    static std::unique_ptr<TestBus> bus;
    return bus;
}

bool secret_store_on_bus() { return test_bus()->name_has_owner("org.freedesktop.secrets"); }

}  // namespace

// Starts only the bus, not a keyring. If the bus fails to start, the pointer stays empty and the
// next session tries again.
KeyringSession::KeyringSession() : folder_(make_scratch_directory("pelmora-keyring")) {
    if (!test_bus()) test_bus() = std::make_unique<TestBus>();
}

KeyringSession::~KeyringSession() {
    try {
        stop_keyring();
    } catch (const std::exception&) {
        // The keyring has ended; only the bus was slow to notice.
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

bool KeyringSession::on_test_bus() { return test_bus() != nullptr; }

// The same user gets the same folder throughout a session, so a keyring stored there is found
// again after a restart.
fs::path KeyringSession::home(const std::string& user) const { return folder_ / ("home-" + user); }

void KeyringSession::start_keyring(const std::string& user, const std::optional<std::string>& password) {
    stop_keyring();
    const fs::path home_folder = home(user);
    fs::create_directories(home_folder / ".local" / "share");
    // Each start has a control folder of its own: the daemon would hand its work to one that
    // an earlier daemon left.
    const fs::path runtime = folder_ / ("run-" + std::to_string(++keyring_starts_));
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // The password on standard input, as PAM hands it over at a login: no prompt.
    const fs::path file = runtime / "password";
    // With exec the daemon takes over the shell's process id, so the signals sent to
    // keyring_->pid() reach the daemon and not a shell around it.
    std::string command = "exec /usr/bin/gnome-keyring-daemon --foreground --components=secrets";
    if (password) {
        std::ofstream(file) << *password;
        // The argument after the command string becomes $0 in sh -c, so the file path is never
        // parsed as shell text. An empty password still adds the option; only an absent one leaves
        // it out.
        command += " --unlock <\"$0\"";
    }
    keyring_ =
        std::make_unique<ChildProcess>(ProcessSpec{{"/bin/sh", "-c", command, file.string()},
                                                   {{"HOME", home_folder.string()},
                                                    {"XDG_DATA_HOME", (home_folder / ".local" / "share").string()},
                                                    {"XDG_CONFIG_HOME", (home_folder / ".config").string()},
                                                    {"XDG_CACHE_HOME", (home_folder / ".cache").string()},
                                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                                    {"DISPLAY", std::nullopt},
                                                    {"WAYLAND_DISPLAY", std::nullopt},
                                                    {"GNOME_KEYRING_CONTROL", std::nullopt},
                                                    {"SSH_AUTH_SOCK", std::nullopt}},
                                                   {}});
    // The daemon is ready for a test once it owns the secrets name. On a timeout, finish with no
    // waiting time collects its error output for the message.
    if (!wait_until(secret_store_on_bus)) {
        throw std::runtime_error("GNOME Keyring did not come onto the bus: " +
                                 keyring_->finish(std::chrono::seconds(0)).err);
    }
}

void KeyringSession::stop_keyring() {
    if (!keyring_) return;
    // A process stopped by pause_keyring would not act on SIGTERM until continued, so it is woken
    // first. For a running one SIGCONT changes nothing.
    kill(keyring_->pid(), SIGCONT);
    kill(keyring_->pid(), SIGTERM);
    keyring_->finish(std::chrono::seconds(10));
    // Cleared before the wait, so that if the wait throws, a later stop does not signal a process
    // that has already ended.
    keyring_.reset();
    // Until the bus has seen it go, the name would still answer for the next start.
    if (!wait_until([] { return !secret_store_on_bus(); })) throw std::runtime_error("the bus name stayed taken");
}

// A stopped process keeps its bus connection and its name, so the store still looks present but
// answers nothing. A keyring must have been started.
void KeyringSession::pause_keyring() { kill(keyring_->pid(), SIGSTOP); }

void KeyringSession::resume_keyring() { kill(keyring_->pid(), SIGCONT); }

// Shared between GDBus's worker thread, which appends to calls, and the test's thread, which reads
// them; the mutex guards that list. The filter holds a plain pointer to this object.
struct StoreCallWatch::State {
    GDBusConnection* monitor = nullptr;
    guint filter = 0;
    std::mutex mutex;
    std::vector<std::string> calls;

    // On GDBus's worker thread. The monitor's copies of calls are kept and dropped here: a
    // monitor may not answer them.
    static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        // Returning the message lets it pass. Outgoing ones must, or BecomeMonitor would never be
        // sent, and so must replies, or its answer would never arrive.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        auto* state = static_cast<State*>(data);
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Interface and member are joined with a dot, so "org.freedesktop.DBus.Peer" and
            // "Ping" give exactly MARK. A call may leave out its interface, and is then recorded
            // as ".Ping".
            state->calls.push_back(std::string(interface ? interface : "") + "." + (member ? member : ""));
        }
        // A filter that returns null takes over the message, so it has to drop the reference
        // itself.
        g_object_unref(message);
        return nullptr;
    }

    std::size_t count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

namespace {
// Sent after the calls to be seen: once the monitor has it, it has every call before it.
constexpr const char* MARK = "org.freedesktop.DBus.Peer.Ping";
}  // namespace

StoreCallWatch::StoreCallWatch() : state_(std::make_unique<State>()) {
    GError* error = nullptr;
    // A connection of its own, since one that becomes a monitor can no longer send calls and the
    // shared connection is still needed for that.
    state_->monitor = g_dbus_connection_new_for_address_sync(
        test_bus()->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (state_->monitor == nullptr) throw std::runtime_error(error->message);
    // Added before BecomeMonitor, so that no call arrives without being recorded.
    state_->filter = g_dbus_connection_add_filter(state_->monitor, &State::seen, state_.get(), nullptr);
    // GDBus sends a proxy's calls to the store's unique name, so the rule goes by the paths of
    // the Secret Service's objects.
    const char* rules[] = {"type='method_call',path_namespace='/org/freedesktop/secrets'", nullptr};
    GVariant* answer = g_dbus_connection_call_sync(
        state_->monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (answer == nullptr) throw std::runtime_error(error->message);
    g_variant_unref(answer);
}

StoreCallWatch::~StoreCallWatch() {
    g_dbus_connection_remove_filter(state_->monitor, state_->filter);
    g_dbus_connection_close_sync(state_->monitor, nullptr, nullptr);
    g_object_unref(state_->monitor);
}

std::vector<std::string> StoreCallWatch::calls() {
    // Marks from earlier readings stay in the list, so the wait is for one more than now: on a
    // second reading the count is 1 and must reach 2.
    const std::size_t marks = state_->count(MARK);
    // Sent without waiting for a reply, so a paused keyring does not hold this up; the monitor
    // needs to see only the call.
    g_dbus_connection_call(test_bus()->connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                           nullptr, nullptr, nullptr);
    if (!wait_until([this, marks] { return state_->count(MARK) > marks; })) {
        throw std::runtime_error("the bus monitor saw nothing");
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> seen;
    // Returns everything since the watch was made, as reading does not clear the list. Each Ping
    // is left out, including one sent by the code under test.
    for (const auto& call : state_->calls) {
        if (call != MARK) seen.push_back(call);
    }
    return seen;
}

SessionBusAddress::SessionBusAddress(const std::string& address) {
    // An unset variable leaves before_ empty, which differs from one set to an empty string: the
    // destructor unsets the first and restores the second.
    if (const char* value = getenv("DBUS_SESSION_BUS_ADDRESS")) before_ = value;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionBusAddress::~SessionBusAddress() {
    if (before_) {
        setenv("DBUS_SESSION_BUS_ADDRESS", before_->c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace pelmora::test
