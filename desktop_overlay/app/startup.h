#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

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
inline constexpr std::string_view NO_DATA_DIRECTORY_MESSAGE =
    "Pelmora Overlay could not create its data folder. Check that LOCALAPPDATA names a folder "
    "you can write to.";

// The message boxes that start-up can show.
enum class StartNotice { AlreadyRunning, NoTray, NoDataDirectory };

// What normal start needs from its surroundings. The defaults are the real ones; tests and
// the demo replace the platform answer, the message boxes, the tray test and the controller.
struct StartOptions {
    bool on_windows;
    std::function<void(StartNotice notice, const QString& title, const QString& text)> notify;
    std::function<bool()> tray_available;
    // Builds the controller over the data directory; it must live until the event loop ends.
    std::function<std::unique_ptr<QObject>(QApplication& app, const std::filesystem::path& data_directory)>
        make_controller;
};

StartOptions default_start_options();

// Drops Qt's messages and the standard error that the engine's processes inherit: the
// running host and the self-test print nothing.
void silence_diagnostics();

// Removes the browser engine's sandbox, extra-switch and remote-debugging variables.
void clear_browser_debug_environment();

// Normal start. Ends with an exit status, or with a message for standard error (status 1).
using StartResult = std::variant<int, std::string>;
StartResult main(int argc, char** argv, const StartOptions& options = default_start_options());

}  // namespace pelmora
