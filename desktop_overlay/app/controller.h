#pragma once

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop_overlay/app/layout_editor.h"
#include "desktop_overlay/settings/settings.h"

class QAction;
class QApplication;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace pelmora {

class HotkeyFilter;
class OverlayWindow;

inline constexpr std::string_view HOTKEY_TAKEN_MESSAGE =
    "Ctrl+Alt+O is in use by another app. Use the tray menu to hide or quit.";
inline constexpr std::string_view EDIT_NEEDS_SETTINGS_MESSAGE =
    "Save your private link first, then edit the panel layout.";
inline constexpr std::string_view FORGET_FAILED_MESSAGE =
    "Could not remove the saved link. Check Windows profile access.";
inline constexpr std::string_view FORGOTTEN_MESSAGE =
    "Private link removed from this PC. Existing OBS links are unchanged.";
inline constexpr std::string_view FOLLOW_FAILED_MESSAGE = "Cannot follow iRacing. Overlay hidden; check windowed mode.";

// The tray-resident coordinator: tray icon and menu, the hotkey, the settings dialog, the
// live surface and its follow loop, and the layout editor while one exists.
class Controller : public QObject, public EditorHost {
    Q_OBJECT

public:
    Controller(QApplication& app, SettingsStore store);
    ~Controller() override;

    void use_settings(const Settings& settings) override;
    void update_action();
    void settings();
    void edit_layout() override;
    void toggle();
    void reload();
    void forget() override;
    void follow();
    void cleanup();

    const std::optional<Settings>& current() const override { return current_; }
    const SettingsStore* store() const override { return &store_; }
    ControlPanel& panel() override { return *panel_; }

    QApplication& app;
    LayoutEditor* editor = nullptr;
    bool enabled = false;
    OverlayWindow* surface = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QMenu* menu = nullptr;
    QAction* toggle_action = nullptr;
    std::unique_ptr<HotkeyFilter> hotkey_filter;
    std::uintptr_t hotkey_handle = 0;
    bool hotkey_ok = false;
    QTimer* follow_timer = nullptr;

private:
    OverlayWindow* new_surface();

    SettingsStore store_;
    std::optional<Settings> current_;
    std::unique_ptr<ControlPanel> panel_;
    std::unique_ptr<QMenu> menu_owner_;
    bool cleaned_up_ = false;
};

}  // namespace pelmora
