/*
 * Runs a desktop of child processes on an X display (Xvfb, openbox, xcompmgr, and on demand trayer
 * and Wine) and drives and inspects its windows over one xcb connection. The other constructor
 * joins a display that is already there and starts no helpers. Queries are blocking round trips;
 * changes to windows end in a sync, while effects that depend on another process are polled for.
 * That polling goes through one idle function, so a caller can do its own work during a wait. The
 * scratch folder holds the screen file and the Wine prefix, which is why it is removed after the
 * processes have been ended.
 */
#include "tests/support/x11/x11_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xcb/shape.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/scratch_directory.h"
#include "tests/support/x11/window_tree.h"

namespace pelmora::test {

namespace {
constexpr int SCREEN_WIDTH = 1920;
constexpr int SCREEN_HEIGHT = 1080;

// Owns a reply that xcb allocated with malloc and frees it at the end of the scope. A null value
// stands for a failed request, so test it before using the arrow.
template <class T>
struct Freed {
    T* value;
    explicit Freed(T* reply) : value(reply) {}
    ~Freed() { std::free(value); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

std::string required_program(const std::string& name) {
    const std::string path = find_program(name);
    if (path.empty()) throw std::runtime_error(name + " is not installed");
    return path;
}

// Ends a child politely, so that an X server removes its socket; then for good.
void terminate(std::unique_ptr<ChildProcess>& child) {
    if (!child) return;
    kill(child->pid(), SIGTERM);
    child->finish(10s);
    // Leaves the pointer empty, so that a second call does nothing and start_compositor() can
    // start a new child after a stop.
    child.reset();
}

// Puts a plain sleep in place of a missing function, so that wait_until() can call idle_ without a
// check.
std::function<void(std::chrono::milliseconds)> idle_or_sleep(std::function<void(std::chrono::milliseconds)> idle) {
    if (idle) return idle;
    return [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
}

// The Windows path of a file, on Wine's drive for the Unix root.
std::string windows_path(const std::filesystem::path& path) {
    // "/tmp/a" becomes "Z:\tmp\a".
    std::string text = "Z:" + path.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}
}  // namespace

std::filesystem::path simulator_program() { return PELMORA_SIM_PROGRAM; }
std::filesystem::path other_program() { return PELMORA_OTHER_PROGRAM; }

// Takes the first match in PATH order, and an empty string when there is none. Empty PATH entries,
// which a shell reads as the current folder, are skipped.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Samples every fourth pixel in both directions, so the counts are samples and not pixels: an area
// of 100 by 40 inside the shot gives 25 * 10 = 250. The area is clipped to the shot first, and one
// wholly outside it counts nothing.
Composition composition(const Screenshot& shot, const Rect& area) {
    Composition counted;
    for (int y = std::max(area.y(), 0); y < std::min(area.y() + area.height(), shot.height); y += 4) {
        for (int x = std::max(area.x(), 0); x < std::min(area.x() + area.width(), shot.width); x += 4) {
            (shot.at(x, y) == SIMULATOR_COLOUR ? counted.simulator : counted.drawn) += 1;
        }
    }
    return counted;
}

Simulator::Simulator(X11Session& session, const std::string& path, const std::vector<std::string>& arguments)
    : session_(session) {
    // Shared by all simulators of the test process and raised before use, so the files are
    // clicks-1, clicks-2 and so on, and two simulators in one session do not share a file.
    static int started = 0;
    clicks_file_ = session.folder() / ("clicks-" + std::to_string(++started));
    // The program runs under Wine and so gets the file's Windows path, while clicks() reads the
    // same file by its Unix path.
    std::vector<std::string> argv{path, "--clicks", windows_path(clicks_file_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = session.start_wine(argv);
}

Simulator::~Simulator() {
    // Wine's server closes the process's windows with its connection.
    process_.reset();
    // The file goes after the process, which may write it for as long as it runs. A file that was
    // never made is no error.
    std::error_code ignored;
    std::filesystem::remove(clicks_file_, ignored);
}

// Waits for two signs of readiness: a visible main window and a readable click count. Without the
// second, a test could click before it has a count to compare with. Returns 0 when no window has
// shown up by the timeout.
xcb_window_t Simulator::wait_for_window(std::chrono::milliseconds timeout) {
    xcb_window_t found = 0;
    session_.wait_until(
        [&] {
            const std::optional<xcb_window_t> window = session_.main_window_of(pid());
            if (window) found = *window;
            return window.has_value() && clicks().has_value();
        },
        timeout);
    return found;
}

// Gives nothing while the file is missing or holds no number yet, which keeps "not ready" apart
// from a count of 0.
std::optional<int> Simulator::clicks() const {
    std::ifstream in(clicks_file_);
    int count = 0;
    if (!(in >> count)) return std::nullopt;
    return count;
}

X11Session::X11Session(std::function<void(std::chrono::milliseconds)> idle) : idle_(idle_or_sleep(std::move(idle))) {
    folder_ = make_scratch_directory("pelmora-x11");
    // Gives "1920x1080x24"; screenshot() relies on this depth being stored as 32 bits per pixel.
    const std::string size = std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24";
    // -displayfd picks a free display and names it; -fbdir keeps the screen in a file.
    server_ = std::make_unique<ChildProcess>(ProcessSpec{{required_program("Xvfb"), "-displayfd", "1", "-screen", "0",
                                                          size, "-nolisten", "tcp", "-fbdir", folder_.string()},
                                                         {},
                                                         {}});
    // The server writes the display number and a newline to descriptor 1, its standard output,
    // once it takes connections. Waiting for the newline makes sure that the number is complete.
    if (!server_->wait_for_output("\n", 30s)) throw std::runtime_error("Xvfb did not start");
    std::string number = server_->current_output();
    // Output of "99\n" is cut to "99", and the display becomes ":99".
    number.erase(number.find_last_not_of(" \n") + 1);
    display_ = ":" + number;
    connect();

    window_manager_ = std::make_unique<ChildProcess>(
        ProcessSpec{{required_program("openbox"), "--sm-disable"}, {{"DISPLAY", display_}}, folder_.string()});
    // A window manager that follows EWMH sets this property on the root window when it has taken
    // over. Until then there is no client list or active window to read, so the constructor waits
    // for it.
    const xcb_atom_t check = ewmh_->_NET_SUPPORTING_WM_CHECK;
    if (!wait_until([&] { return !property(root_, check).empty(); }, 30s)) {
        throw std::runtime_error("openbox did not start");
    }
    start_compositor();
}

// Joins a server that is run elsewhere: server_ and the helper pointers stay empty, so the
// destructor ends neither that server nor its window manager.
X11Session::X11Session(const std::string& display, std::function<void(std::chrono::milliseconds)> idle)
    : idle_(idle_or_sleep(std::move(idle))), folder_(make_scratch_directory("pelmora-x11")), display_(display) {
    // The destructor does not run when a constructor throws, so the connection and the scratch
    // folder are released here before the exception goes on.
    try {
        connect();
    } catch (...) {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

void X11Session::connect() {
    connection_ = xcb_connect(display_.c_str(), &screen_number_);
    // xcb_connect() returns an object even on failure, and the error has to be asked for.
    if (xcb_connection_has_error(connection_) != 0) throw std::runtime_error("cannot connect to " + display_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Steps to the screen that the display name chose; for ":0.1" that is one step. The test on
    // rem keeps the iterator from running past the last screen.
    for (int i = 0; i < screen_number_ && screens.rem > 1; ++i) xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    ewmh_ = std::make_unique<xcb_ewmh_connection_t>();
    // Returns 0 on failure. The atoms fetched here are what the property queries below look up, so
    // this must come before them.
    if (xcb_ewmh_init_atoms_replies(ewmh_.get(), xcb_ewmh_init_atoms(connection_, ewmh_.get()), nullptr) == 0) {
        ewmh_.reset();
        throw std::runtime_error("EWMH atoms unavailable");
    }
}

// The order matters: Wine and the helpers are clients of the display and end while it still
// exists, then this connection closes, then the server goes. The folder is last because the prefix
// and the screen file lie in it.
X11Session::~X11Session() {
    end_wine();
    terminate(tray_host_);
    terminate(compositor_);
    terminate(window_manager_);
    if (ewmh_) xcb_ewmh_connection_wipe(ewmh_.get());
    if (connection_ != nullptr) xcb_disconnect(connection_);
    terminate(server_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::vector<pid_t> X11Session::helper_pids() const {
    std::vector<pid_t> pids;
    for (const auto* helper : {&server_, &window_manager_, &compositor_, &tray_host_}) {
        // Helpers that were not started, or were stopped again, are left out.
        if (*helper) pids.push_back((*helper)->pid());
    }
    return pids;
}

// Tests the condition before the deadline, so it is tested once even with a timeout of zero, and a
// change during the last idle call still counts. With 50 ms and idle calls of exactly 20 ms it is
// tested at 0, 20, 40 and 60 ms before giving up. The steady clock keeps changes of the system
// time out of the reckoning.
bool X11Session::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        idle_(20ms);
    }
    return true;
}

void X11Session::start_compositor() {
    if (compositor_) return;
    compositor_ = std::make_unique<ChildProcess>(
        ProcessSpec{{required_program("xcompmgr")}, {{"DISPLAY", display_}}, folder_.string()});
    // A started process is not yet a working compositor, so this waits until the display reports
    // one.
    if (!wait_until([this] { return compositor_running(); }, 30s)) throw std::runtime_error("xcompmgr did not start");
}

void X11Session::stop_compositor() {
    terminate(compositor_);
    if (!wait_until([this] { return !compositor_running(); }, 30s)) throw std::runtime_error("xcompmgr did not end");
}

// A compositor announces itself by owning the manager selection of its screen. This asks the
// display and not compositor_, so a compositor started by someone else counts too.
bool X11Session::compositor_running() {
    xcb_window_t owner = XCB_NONE;
    return xcb_ewmh_get_wm_cm_owner_reply(ewmh_.get(), xcb_ewmh_get_wm_cm_owner(ewmh_.get(), screen_number_), &owner,
                                          nullptr) != 0 &&
           owner != XCB_NONE;
}

void X11Session::start_tray_host() {
    if (tray_host_) return;
    tray_host_ = std::make_unique<ChildProcess>(
        ProcessSpec{{required_program("trayer"), "--edge", "bottom", "--align", "right", "--widthtype", "request",
                     "--height", "28", "--SetDockType", "true", "--transparent", "false", "--tint", "0x2a2d33"},
                    {{"DISPLAY", display_}},
                    folder_.string()});
    // As with the compositor, the tray is ready when its selection has an owner. A program that
    // looks for a tray before that finds none.
    if (!wait_until([this] { return tray_host_running(); }, 30s)) throw std::runtime_error("trayer did not start");
}

// XCB_NONE means that nobody owns the selection or that the request failed; the two are not told
// apart.
xcb_window_t X11Session::selection_owner(const std::string& selection) {
    const xcb_atom_t name = atom(selection);
    Freed<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, name), nullptr));
    return reply ? reply->owner : XCB_NONE;
}

bool X11Session::tray_host_running() {
    // For screen 0 the selection is "_NET_SYSTEM_TRAY_S0".
    return selection_owner("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number_)) != XCB_NONE;
}

bool X11Session::activate(xcb_window_t window) {
    xdotool({"windowactivate", "--sync", std::to_string(window)});
    // The window manager has the last word on activation, so the result comes from the property it
    // keeps and not from xdotool's exit status.
    return wait_until([&] { return active_window() == window; });
}

// Blocks until xdotool has ended, for up to 30 s, and reports whether its exit status was 0.
bool X11Session::xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{required_program("xdotool")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_process(ProcessSpec{argv, {{"DISPLAY", display_}}, {}}, 30s).status == 0;
}

// All Wine commands of the session must run with this environment. WINEPREFIX selects the Wine
// server they talk to, so end_wine() reaches this session's server and not that of another prefix.
std::map<std::string, std::optional<std::string>> X11Session::wine_environment() const {
    return {
        {"DISPLAY", display_},
        {"WINEPREFIX", (folder_ / "wineprefix").string()},
        {"WINEDEBUG", "-all"},
        // No offer to install Mono or Gecko, which would open windows of their own.
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
        // WORKAROUND(Wine 10): Wine aborts at start ("free(): invalid pointer") when TMPDIR is set.
        {"TMPDIR", std::nullopt},
    };
}

std::unique_ptr<ChildProcess> X11Session::start_wine(const std::vector<std::string>& arguments) {
    // The prefix is made once (about 10 s), before the first program, which then starts at once.
    if (!std::filesystem::exists(folder_ / "wineprefix")) {
        const ProcessResult made = run_process(
            ProcessSpec{{required_program("wineboot"), "--init"}, wine_environment(), folder_.string()}, 180s);
        if (made.status != 0) throw std::runtime_error("wineboot failed: " + made.err);
        // Wine's server stays up between programs, each of which then starts in half a second.
        run_process(ProcessSpec{{required_program("wineserver"), "-p"}, wine_environment(), folder_.string()}, 30s);
    }
    std::vector<std::string> argv{required_program("wine")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(ProcessSpec{argv, wine_environment(), folder_.string()});
}

void X11Session::end_wine() {
    const std::filesystem::path prefix = folder_ / "wineprefix";
    struct stat info {};
    // No prefix means that Wine was never started here. The device and inode are read now because
    // they name the server's folder, and the destructor removes the prefix right after this method
    // and the helpers are done.
    if (stat(prefix.c_str(), &info) != 0) return;
    const std::string wineserver = find_program("wineserver");
    if (!wineserver.empty()) {
        // The first command kills the server and with it the programs in the prefix; the second
        // waits until it is gone, so that the folders below are not removed under a running
        // server.
        run_process(ProcessSpec{{wineserver, "-k"}, wine_environment(), {}}, 30s);
        run_process(ProcessSpec{{wineserver, "-w"}, wine_environment(), {}}, 30s);
    }
    // WORKAROUND(Debian's Wine): its server folder is in /tmp whatever TMPDIR says, named after the
    // prefix's device and inode; the folder around it goes too when nothing else is in it.
    char server[64];
    // Both numbers are written in hexadecimal without padding: device 2049 and inode 255 give
    // "server-801-ff".
    std::snprintf(server, sizeof server, "server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // the prefix "wine-".
        if (entry.path().filename().string().rfind("wine-", 0) != 0) continue;
        const std::filesystem::path folder = entry.path() / server;
        if (!std::filesystem::exists(folder, ec)) continue;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::remove(entry.path(), ec);  // only when empty
    }
}

// Unlike the lookup in window_tree.cpp, this one makes the server create a missing atom, so
// XCB_NONE here means that the request failed.
xcb_atom_t X11Session::atom(const std::string& name) {
    Freed<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

// Reads up to 1024 values of 32 bits; anything beyond is cut off. A missing property has format 0
// and gives an empty list, which callers take as "not set". A property that exists with no values
// looks the same.
std::vector<std::uint32_t> X11Session::property(xcb_window_t window, xcb_atom_t name) {
    Freed<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
    // The length is in bytes: 12 bytes are 3 values.
    return {values, values + xcb_get_property_value_length(reply.value) / 4};
}

std::string X11Session::class_instance(xcb_window_t window) {
    Freed<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024), nullptr));
    if (!reply || reply->format != 8) return {};
    const std::string value(static_cast<const char*>(xcb_get_property_value(reply.value)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
    // WM_CLASS holds the instance and the class, each ended by a zero byte. "a\0b\0" gives "a";
    // without a zero byte the whole value is returned.
    return value.substr(0, value.find('\0'));
}

std::optional<xcb_window_t> X11Session::active_window() {
    const std::vector<std::uint32_t> values = property(root_, ewmh_->_NET_ACTIVE_WINDOW);
    // The window manager may keep the property and set it to None when no window is active, so
    // both cases count as none.
    if (values.empty() || values[0] == XCB_NONE) return std::nullopt;
    return values[0];
}

// The result need not be a window: X also uses 0 for no focus and 1 for focus that follows the
// pointer's root.
xcb_window_t X11Session::input_focus() {
    Freed<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return reply ? reply->focus : XCB_NONE;
}

// Lists what the window manager manages. Override-redirect windows are not in it; windows_of()
// finds those as well.
std::vector<xcb_window_t> X11Session::client_list() { return property(root_, ewmh_->_NET_CLIENT_LIST); }

bool X11Session::viewable(xcb_window_t window) {
    Freed<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped. A mapped window in an
    // unmapped frame is therefore not viewable.
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11Session::override_redirect(xcb_window_t window) {
    Freed<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
    return reply && reply->override_redirect != 0;
}

// Position and size come from two requests because the geometry's position is relative to the
// parent, often the window manager's frame. A borderless client at (1, 20) in a borderless frame
// at (100, 100) gives (101, 120). If the window vanishes before either is answered, there is no
// area.
std::optional<Rect> X11Session::client_area(xcb_window_t window) {
    Freed<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    Freed<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
    if (!geometry || !origin) return std::nullopt;
    return Rect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

// X lists children from bottom to top, so the last entry is the topmost. Managed windows appear as
// their frames, which top_level() finds for a client, and unmapped windows are listed too.
std::vector<xcb_window_t> X11Session::stacking() {
    Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.value);
    return {children, children + xcb_query_tree_children_length(tree.value)};
}

xcb_window_t X11Session::top_level(xcb_window_t window) {
    // Climbs until the parent is the root. The bound keeps the loop finite if the tree changes
    // meanwhile. The root itself, or a window that is gone, is returned as it was given.
    for (int depth = 0; depth < 16; ++depth) {
        Freed<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree || tree->parent == root_ || tree->parent == XCB_NONE) return window;
        window = tree->parent;
    }
    return window;
}

// A window without an input shape reports one rectangle, its own area. 0 means that the pointer
// passes through it everywhere, and -1 that the request failed.
int X11Session::input_rectangles(xcb_window_t window) {
    Freed<xcb_shape_get_rectangles_reply_t> reply(xcb_shape_get_rectangles_reply(
        connection_, xcb_shape_get_rectangles(connection_, window, XCB_SHAPE_SK_INPUT), nullptr));
    return reply ? xcb_shape_get_rectangles_rectangles_length(reply.value) : -1;
}

std::optional<xcb_window_t> X11Session::main_window_of(pid_t pid) {
    for (const xcb_window_t window : client_list()) {
        const std::vector<std::uint32_t> owner = property(window, ewmh_->_NET_WM_PID);
        if (owner.empty() || owner[0] != static_cast<std::uint32_t>(pid)) continue;
        // Transient windows are dialogs of another window, and hidden ones cannot be the main
        // window a test wants to see. The first window in the client list that passes is taken.
        if (!property(window, XCB_ATOM_WM_TRANSIENT_FOR).empty() || !viewable(window)) continue;
        return window;
    }
    return std::nullopt;
}

std::vector<xcb_window_t> X11Session::windows_of(pid_t pid) {
    // The full name is needed: inside the class, windows_of alone would find this method and not
    // the free function.
    return pelmora::test::windows_of(connection_, root_, pid);
}

// Reads the UTF-8 title alone. A window that set no more than the older WM_NAME gives an empty
// string, as does one without a title.
std::string X11Session::title(xcb_window_t window) {
    Freed<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, ewmh_->_NET_WM_NAME, ewmh_->UTF8_STRING, 0, 1024),
        nullptr));
    if (!reply || reply->format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.value)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.value))};
}

// Searches all windows of the process, managed or not, for an exact match and returns the first in
// tree order.
std::optional<xcb_window_t> X11Session::titled(pid_t pid, const std::string& wanted) {
    for (const xcb_window_t window : windows_of(pid)) {
        if (title(window) == wanted) return window;
    }
    return std::nullopt;
}

std::optional<xcb_window_t> X11Session::tray_icon_of(pid_t pid) {
    // The search needs the host's process id, which is known for a tray host that this session
    // started.
    if (!tray_host_) return std::nullopt;
    return held_window(connection_, root_, tray_host_->pid(), pid);
}

// The server handles a client's requests in order, so once this cheap query is answered,
// everything sent before it on this connection has been processed. The reply itself is of no
// interest.
void X11Session::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::uint16_t X11Session::locks() {
    Freed<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    // The mask also holds mouse buttons and other modifiers, which are dropped here. Mod2 is taken
    // as Num Lock, as is usual on X keyboards.
    return pointer ? pointer->mask & (XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) : 0;
}

// The bits must be no others than the two that locks() reports, or the final comparison cannot
// come true.
bool X11Session::set_locks(std::uint16_t wanted) {
    for (const auto& [mask, key] : {std::pair{XCB_MOD_MASK_LOCK, "Caps_Lock"}, std::pair{XCB_MOD_MASK_2, "Num_Lock"}}) {
        // These keys toggle, so a key is pressed when its state differs from the wanted one. With
        // Caps Lock on and both wanted, Num_Lock alone is sent.
        if (((locks() & mask) != 0) != ((wanted & mask) != 0)) xdotool({"key", key});
    }
    return wait_until([&] { return locks() == wanted; }, 5s);
}

bool X11Session::grab_hotkey(std::uint16_t locks, bool grab) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    Freed<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    if (!mapping) return false;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.value);
    xcb_keycode_t key = 0;
    for (int code = setup->min_keycode; code <= setup->max_keycode && key == 0; ++code) {
        // The table has keysyms_per_keycode entries for each key and begins at min_keycode: with 7
        // per key and a lowest code of 8, key 10 starts at index 14. The first entry is the symbol
        // without Shift, and the first key that matches ends the loop.
        if (symbols[(code - setup->min_keycode) * mapping->keysyms_per_keycode] == 0x6f) {
            key = static_cast<xcb_keycode_t>(code);
        }
    }
    // X matches a grab's modifiers exactly, so a grab without the lock bits does not fire while
    // Caps Lock is on. Each combination of locks needs its own call.
    const auto modifiers = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | locks);
    const xcb_void_cookie_t cookie =
        grab ? xcb_grab_key_checked(connection_, 0, root_, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
             : xcb_ungrab_key_checked(connection_, key, root_, modifiers);
    // Waits for the server's verdict. A grab is refused when another client already holds the same
    // key and modifiers, which makes this a test of who owns the hotkey.
    Freed<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
    return !error;
}

std::optional<Screenshot> X11Session::screenshot() const {
    // Xvfb writes this file because of -fbdir. A session that joined an existing display has none
    // in its folder, so the read comes back empty and the result is none.
    std::ifstream in(folder_ / "Xvfb_screen0", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An XWD file: a header of 32-bit fields, most significant byte first, a colour map, pixels.
    const auto field = [&](std::size_t index) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(file.data()) + index * 4;
        return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
    };
    // 100 bytes hold 25 fields, so the highest index used below, 19, at bytes 76 to 79, is inside
    // the file. The check must come before the first call of field().
    if (file.size() < 100) return std::nullopt;
    const std::uint32_t header_size = field(0), width = field(4), height = field(5), byte_order = field(7),
                        bits_per_pixel = field(11), bytes_per_line = field(12), red = field(14), green = field(15),
                        blue = field(16), colours = field(19);
    // A colour map entry takes 12 bytes: a header of 160 bytes and 256 colours put the first pixel
    // at 160 + 3072 = 3232.
    const std::size_t start = header_size + std::size_t{colours} * 12;
    // The loop below assumes four bytes per pixel and red, green, blue from high to low; other
    // layouts are refused, and so is a file too short for its rows.
    if (bits_per_pixel != 32 || red != 0xff0000 || green != 0xff00 || blue != 0xff ||
        file.size() < start + std::size_t{bytes_per_line} * height) {
        return std::nullopt;
    }
    Screenshot shot;
    shot.width = static_cast<int>(width);
    shot.height = static_cast<int>(height);
    shot.pixels.reserve(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows are found by bytes_per_line, which may be larger than width * 4 when rows are
            // padded.
            const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + start + y * bytes_per_line + x * 4;
            const std::uint32_t value =
                byte_order == 0
                    ? (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0])
                    : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
            shot.pixels.push_back(value & 0xffffff);
        }
    }
    return shot;
}

xcb_window_t X11Session::make_window(const Rect& where, const std::string& class_name, bool unmanaged) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t window = xcb_generate_id(connection_);
    // The values must stand in the order of their mask bits, lowest first: background, then
    // override-redirect. The latter keeps the window manager from framing or managing the window.
    const std::uint32_t values[] = {screen->white_pixel, unmanaged ? 1U : 0U};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(where.x()),
                      static_cast<std::int16_t>(where.y()), static_cast<std::uint16_t>(where.width()),
                      static_cast<std::uint16_t>(where.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // The class is set before mapping because a window manager reads it when the window asks to be
    // shown.
    if (!class_name.empty()) set_class(window, class_name);
    xcb_map_window(connection_, window);
    // From here the window exists for other clients. A managed one may still be waiting for its
    // frame, so its state has to be polled for.
    sync();
    return window;
}

void X11Session::destroy_window(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    sync();
}

void X11Session::set_property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                              const std::vector<std::uint32_t>& values) {
    // With format 32 the length counts values, not bytes. An empty list leaves the property
    // present but without a value.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, name, type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    sync();
}

void X11Session::set_class(xcb_window_t window, const std::string& instance) {
    // The instance serves as the class too: "a" is sent as the 4 bytes a, 0, a, 0. The zeros are
    // added as characters, since a string literal would end at the zero and add nothing.
    const std::string value = instance + '\0' + instance + '\0';
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
    sync();
}

// Deleting a property that the window does not have is no error in X, so this needs no check
// beforehand.
void X11Session::delete_property(xcb_window_t window, xcb_atom_t name) {
    xcb_delete_property(connection_, window, name);
    sync();
}

}  // namespace pelmora::test
