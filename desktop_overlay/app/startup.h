#pragma once

// Normal start: the platform and argument checks, the data folder and single-instance lock,
// the tray check, and the controller running until the user quits.

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop_overlay/engine/relay_route.h"
#include "desktop_overlay/policy/feed_policy.h"

class QApplication;
class QObject;

namespace pelmora {

inline constexpr std::string_view PLATFORM_MESSAGE = "Pelmora Overlay requires Windows.";
inline constexpr std::string_view ARGUMENTS_MESSAGE =
    "Open Pelmora Overlay without command-line arguments; configure its private link in Settings.";
inline constexpr std::string_view ALREADY_RUNNING_MESSAGE =
    "The overlay is already running. Use its orange P tray icon for Settings, Hide or Quit.";
inline constexpr std::string_view NO_TRAY_MESSAGE =
    "A Windows system tray is required to keep the overlay controls available.";

// How long normal start waits for a tray host before it gives up. Started with the session, the
// program may come up before the panel that holds the tray, which can take many seconds on a
// loaded machine; a program started on a desktop without any tray says so within this time.
inline constexpr std::chrono::milliseconds TRAY_WAIT{30000};

// The message boxes that start-up can show.
enum class StartNotice { AlreadyRunning, NoTray, NoDataDirectory };

// What normal start needs from its surroundings. The defaults are the real ones, those of the
// system the program was built for; tests and the demo replace the platform check, the feed
// origin, the message boxes, the tray test, the controller and the question for the feed's route.
struct StartOptions {
    // None when normal start can run here, else the message for standard error.
    std::function<std::optional<std::string>()> platform_problem;
    // The one origin the engine is closed to and every link is judged by.
    std::string feed_origin;
    std::function<void(StartNotice notice, const QString& title, const QString& text)> notify;
    // Asked again, with the event loop running, until it is true or `tray_wait` has passed.
    std::function<bool()> tray_available;
    std::chrono::milliseconds tray_wait = TRAY_WAIT;
    // Builds the controller over the data directory with the policy of the feed origin; it
    // must live until the event loop ends.
    std::function<std::unique_ptr<QObject>(QApplication& app, const std::filesystem::path& data_directory,
                                           const FeedPolicy& policy)>
        make_controller;
    // Asks for the feed's route on the relay's asking thread, once the controller exists.
    RouteQuery route_query;
};

StartOptions default_start_options();

// Drops Qt's messages and the standard error that the engine's processes inherit: the
// running host and the self-test print nothing.
void silence_diagnostics();

// Normal start. Ends with an exit status, or with a message for standard error (status 1).
using StartResult = std::variant<int, std::string>;
StartResult main(int argc, char** argv, const StartOptions& options = default_start_options());

}  // namespace pelmora
