#pragma once

// An X11 desktop of a test's own, started as child processes: Xvfb on a free display, openbox
// (a window manager that keeps the EWMH properties), xcompmgr (a compositor), on request a tray
// host (trayer), and Wine with a throw-away prefix, which runs our own Win32 stand-in for the
// simulator. The test speaks xcb on a connection of its own, and xdotool acts as the user. The
// demo also uses a person's own desktop this way, starting nothing of it but Wine.

#include <sys/types.h>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_overlay/windows/rect.h"
#include "tests/support/child_process.h"

namespace pelmora::test {

using namespace std::chrono_literals;

// The simulator's stand-in, built as "iRacingSim64DX11.exe", and the same program under another name.
std::filesystem::path simulator_program();
std::filesystem::path other_program();

// The one colour the stand-in paints its client area with (sim_app.cpp), as 0xRRGGBB.
inline constexpr std::uint32_t SIMULATOR_COLOUR = 0x209040;

// A program found on PATH; empty when there is none.
std::string find_program(const std::string& name);

class X11Session;

// The screen as Xvfb keeps it, as the compositor drew it: 0xRRGGBB, row by row.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// How an area of the screen divides between the stand-in's plain colour and whatever is drawn
// over it, counted at every fourth pixel both ways.
struct Composition {
    int drawn = 0;
    int simulator = 0;
};
Composition composition(const Screenshot& shot, const Rect& area);

// One run of the stand-in under Wine: a window of class "SimWinClass" that counts its clicks.
class Simulator {
public:
    // Started by the path Wine is given (a Unix path, or a Windows one such as "Z:\...").
    Simulator(X11Session& session, const std::string& path, const std::vector<std::string>& arguments = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    pid_t pid() const { return process_->pid(); }
    // Its main window once the window manager manages it and it is shown; 0 when it does not come.
    xcb_window_t wait_for_window(std::chrono::milliseconds timeout = 90s);
    // The clicks it has received; none before it has written its count.
    std::optional<int> clicks() const;

private:
    X11Session& session_;
    std::filesystem::path clicks_file_;
    std::unique_ptr<ChildProcess> process_;
};

class X11Session {
public:
    // Waits by `idle` where it waits (a Qt test runs its event loop there); by default it sleeps.
    explicit X11Session(std::function<void(std::chrono::milliseconds)> idle = {});
    // A desktop that runs already, on `display`: nothing of it is started or ended here.
    X11Session(const std::string& display, std::function<void(std::chrono::milliseconds)> idle = {});
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    const std::string& display() const { return display_; }
    const std::filesystem::path& folder() const { return folder_; }
    xcb_connection_t* connection() const { return connection_; }
    xcb_ewmh_connection_t* ewmh() const { return ewmh_.get(); }
    xcb_window_t root() const { return root_; }
    int width() const { return width_; }
    // The X server's process, and those of the window manager, the compositor and the tray host.
    pid_t server_pid() const { return server_->pid(); }
    std::vector<pid_t> helper_pids() const;
    int height() const { return height_; }

    // Polls `condition` until it holds or the time is up.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);
    void idle(std::chrono::milliseconds time) { idle_(time); }

    // The compositor, stopped and started again by the tests that need that.
    void stop_compositor();
    void start_compositor();
    bool compositor_running();

    // A tray host (trayer, an XEmbed system tray) at the screen's bottom right, once it holds
    // the screen's tray selection; it ends with the session.
    void start_tray_host();
    pid_t tray_host_pid() const { return tray_host_->pid(); }
    // Whether any client holds the screen's tray selection.
    bool tray_host_running();

    // Runs xdotool against this display; true when it succeeded.
    bool xdotool(const std::vector<std::string>& arguments);
    // Activates `window` as a user does, through the window manager; true once it is active.
    bool activate(xcb_window_t window);
    // Starts a Windows program under Wine, in the session's prefix.
    std::unique_ptr<ChildProcess> start_wine(const std::vector<std::string>& arguments);

    // What the X server says.
    xcb_atom_t atom(const std::string& name);
    std::optional<xcb_window_t> active_window();
    // The window that has the keyboard focus.
    xcb_window_t input_focus();
    std::vector<xcb_window_t> client_list();
    std::vector<std::uint32_t> property(xcb_window_t window, xcb_atom_t name);
    std::string class_instance(xcb_window_t window);
    bool viewable(xcb_window_t window);
    bool override_redirect(xcb_window_t window);
    // The window's inside in root coordinates; none when it is gone.
    std::optional<Rect> client_area(xcb_window_t window);
    // The root's children, bottom first.
    std::vector<xcb_window_t> stacking();
    // The root's child that holds the window (its frame, or itself).
    xcb_window_t top_level(xcb_window_t window);
    // The rectangles of the window's input region.
    int input_rectangles(xcb_window_t window);
    // The main window of a process: managed, shown, transient for none.
    std::optional<xcb_window_t> main_window_of(pid_t pid);
    // Every window that names the process as its own (_NET_WM_PID), wherever it lies.
    std::vector<xcb_window_t> windows_of(pid_t pid);
    // The window's title (_NET_WM_NAME).
    std::string title(xcb_window_t window);
    // A window of the process with that title.
    std::optional<xcb_window_t> titled(pid_t pid, const std::string& title);
    // The process's window that the tray host holds: its tray icon.
    std::optional<xcb_window_t> tray_icon_of(pid_t pid);
    // WORKAROUND(Xvfb): a screenshot through the server (GetImage) shows translucent windows over
    // black even while the compositor blends them on screen; Xvfb's own framebuffer file has
    // what the screen shows.
    std::optional<Screenshot> screenshot() const;

    // Acting as another client. Each change has reached the server when the call returns.
    // A plain window of the test's, mapped: managed, or override-redirect (as a menu or a
    // tooltip); with a WM_CLASS when one is given.
    xcb_window_t make_window(const Rect& where, const std::string& class_name = {}, bool unmanaged = false);
    void destroy_window(xcb_window_t window);
    void set_property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, const std::vector<std::uint32_t>& values);
    void set_class(xcb_window_t window, const std::string& instance);
    void delete_property(xcb_window_t window, xcb_atom_t name);

    // The lock modifiers now on (Caps Lock's and Num Lock's masks, Num Lock being Mod2 here), and
    // switching them as the user does, with their keys.
    std::uint16_t locks();
    bool set_locks(std::uint16_t wanted);
    // Another client's grab of Ctrl+Alt+O on the root with the given locks, or its release;
    // false when the server refused it.
    bool grab_hotkey(std::uint16_t locks, bool grab = true);

    // The environment that Wine runs in.
    std::map<std::string, std::optional<std::string>> wine_environment() const;

private:
    void connect();
    xcb_window_t selection_owner(const std::string& selection);
    void end_wine();
    // A round trip: what was sent before has been done.
    void sync();

    std::function<void(std::chrono::milliseconds)> idle_;
    std::filesystem::path folder_;
    std::string display_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> window_manager_;
    std::unique_ptr<ChildProcess> compositor_;
    std::unique_ptr<ChildProcess> tray_host_;
    xcb_connection_t* connection_ = nullptr;
    std::unique_ptr<xcb_ewmh_connection_t> ewmh_;
    int screen_number_ = 0;
    xcb_window_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace pelmora::test
