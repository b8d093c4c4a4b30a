// Start-up on a real X server of the test's own whose tray host (trayer, an XEmbed system tray)
// comes late, at once or never: the probe asks Qt the real question and, once it goes on, shows
// its icon, which the tray host must take in.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/x11/window_tree.h"

namespace pelmora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The full path of a program on PATH; empty when there is none.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// An Xvfb server on a display number that it picks itself (-displayfd), so that runs sharing
// the machine never meet. Ends with the object.
class XServer {
public:
    XServer() {
        const std::string xvfb = on_path("Xvfb");
        int fds[2];
        if (xvfb.empty() || pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes its number once it listens, or ends and closes the pipe.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// What the X server shows of the windows: which process each says it belongs to, and where
// it sits.
class WindowTree {
public:
    explicit WindowTree(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~WindowTree() { xcb_disconnect(connection_); }
    WindowTree(const WindowTree&) = delete;
    WindowTree& operator=(const WindowTree&) = delete;

    // Whether a window of process `client` lies inside a window of process `host`, as an
    // XEmbed tray host holds the icons that it has taken in.
    bool holds(pid_t host, pid_t client) {
        if (xcb_connection_has_error(connection_)) return false;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        return held_window(connection_, root, host, client).has_value();
    }

private:
    xcb_connection_t* connection_;
};

class TrayHost : public ScratchDirectory {
protected:
    void SetUp() override {
        ScratchDirectory::SetUp();
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        ASSERT_FALSE(trayer.empty()) << "trayer, the tray host of these tests, is not installed";
    }

    // Normal start on the test's X server, with the program's real question for a tray; no
    // session bus, so the only tray host Qt can find is an XEmbed one.
    ProcessSpec probe(std::chrono::milliseconds wait) const {
        return {{PROBE},
                {{"QT_QPA_PLATFORM", "xcb"},
                 {"DISPLAY", server.display()},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"PROBE_TRAY", "system"},
                 {"PROBE_TRAY_WAIT_MS", std::to_string(wait.count())},
                 {"PROBE_CONTROLLER", "tray"},
                 {"PROBE_RELEASE", (dir / "release").string()}},
                dir.string()};
    }

    ProcessSpec tray_host() const { return {{trayer}, {{"DISPLAY", server.display()}}, dir.string()}; }

    bool lock_taken(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!fs::exists(dir / "data" / "PelmoraOverlay" / "app.lock")) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    XServer server;
    const std::string trayer = on_path("trayer");
};

class TrayHostAfter : public TrayHost, public ::testing::WithParamInterface<std::chrono::seconds> {};

TEST_P(TrayHostAfter, StartGoesOnWithItsIconInTheTray) {
    std::optional<ChildProcess> host;
    if (GetParam() == 0s) host.emplace(tray_host());
    ChildProcess start(probe(60s));
    ASSERT_TRUE(lock_taken(30s)) << start.current_output();
    if (GetParam() > 0s) {
        // A session start: the panel comes seconds after the program, which waits for it.
        std::this_thread::sleep_for(GetParam());
        EXPECT_EQ(start.current_output().find("CONTROLLER"), std::string::npos) << start.current_output();
        host.emplace(tray_host());
    }
    ASSERT_TRUE(start.wait_for_output("CONTROLLER tray", 30s)) << start.current_output();
    EXPECT_EQ(start.current_output().find("NOTICE"), std::string::npos) << start.current_output();

    // Seen from outside: the tray host has taken the icon's window in.
    WindowTree windows(server.display());
    bool held = false;
    for (int i = 0; i < 200 && !(held = windows.holds(host->pid(), start.pid())); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(held);

    std::ofstream(dir / "release") << "go";
    EXPECT_EQ(start.finish(30s).status, 7);
}

INSTANTIATE_TEST_SUITE_P(Seconds, TrayHostAfter, ::testing::Values(0s, 3s),
                         [](const auto& info) { return "After" + std::to_string(info.param.count()) + "s"; });

TEST_F(TrayHost, NoneWithinTheWaitWarnsAfterItAndEndsWithOne) {
    const auto begin = std::chrono::steady_clock::now();
    const ProcessResult r = run_process(probe(2s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("NOTICE no-tray | Pelmora Overlay | A Windows system tray is required to keep the "
                         "overlay controls available."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("CONTROLLER"), std::string::npos) << r.out;
}

}  // namespace

}  // namespace pelmora::test
