#pragma once

// The program's main job on a Linux desktop, shown for real: the program itself (PelmoraOverlay of
// this build, whose feed origin is the local sample feed's) started as a user starts it, over the
// simulator's Win32 stand-in run by Wine. What the demo brings around the program: the sample
// feed with a running session's data, the simulator, and a user who acts with the keyboard and
// the mouse (xdotool) and looks at the screen from outside.

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_overlay/windows/rect.h"
#include "tests/support/child_process.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/x11/x11_session.h"

class QTimer;

namespace pelmora::demo {

using namespace std::chrono_literals;

// The titles of the program's windows, as the X server has them.
inline constexpr const char* SETTINGS_TITLE = "Pelmora Overlay — Settings";
inline constexpr const char* EDITOR_TITLE = "Pelmora — Edit panel layout";
inline constexpr const char* OVERLAY_TITLE = "Pelmora in-game overlay";

// One line of what the demo does or saw, at once.
void say(const std::string& line);

// Something the demo expected did not happen.
struct DemoFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void require(bool condition, const std::string& what);

// Waits a while, running the application's events once it exists (the feed server and the
// clipboard answer there). Throws DemoFailed once the demo was asked to stop (Ctrl+C, SIGTERM).
void idle(std::chrono::milliseconds time);
// From now on SIGINT and SIGTERM ask the demo to stop, so that it ends what it started.
void stop_on_signals();
// Whether the demo was asked to stop.
bool stopped();

// The loopback port of this build's feed origin; none when the origin is not a loopback one.
std::optional<quint16> feed_port();

// The sample feed on this build's feed origin, with a running session's data four times a second.
class SampleFeed {
public:
    // Throws DemoFailed when the port is taken.
    explicit SampleFeed(quint16 port);
    ~SampleFeed();
    SampleFeed(const SampleFeed&) = delete;
    SampleFeed& operator=(const SampleFeed&) = delete;

    test::FeedServer& server() { return server_; }
    // The private link of the feed with this run's key.
    std::string private_link() const;

private:
    QString key_;
    test::FeedServer server_;
    std::unique_ptr<QTimer> ticker_;
    double seconds_ = 0;
};

// The program as a user starts it: the executable, no arguments, on `display`, with its data in
// `data_home` (XDG_DATA_HOME) and whatever session bus this process has.
std::unique_ptr<test::ChildProcess> start_program(const std::string& display, const std::filesystem::path& data_home);

// Ends a program that still runs, as a session's end does (SIGTERM).
void end_program(test::ChildProcess& program);

// The program and every process below it, once it has ended; true when none is left.
bool ended_with_everything(test::ChildProcess& program, const std::vector<test::ProcessMark>& processes,
                           test::X11Session& x);

// The part of a screenshot inside `area`, written as a PNG file.
void save_picture(const test::Screenshot& shot, const Rect& area, const std::filesystem::path& file);

// The scripted session on a desktop of the demo's own; pictures into `output`. Status 0 when
// everything happened as it should.
int run_scripted(const std::filesystem::path& output);
// The program and its surroundings on the user's own desktop, until the user quits it.
int run_interactive();

}  // namespace pelmora::demo
