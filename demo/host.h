#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "demo/desktop.h"
#include "demo/simulator_window.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/layout.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/hotkey_press.h"

class QApplication;
class QTimer;
class QWebEnginePage;
class QWidget;

namespace pelmora {
class Controller;
class OverlayWindow;
}  // namespace pelmora

namespace pelmora::demo {

// The whole host on a machine without Windows: the local sample feed on a loopback port, a
// stand-in simulator window on a stand-in Windows desktop, and the real controller over a
// real settings store in the given data directory, with the policy of the local feed.
class DemoHost {
public:
    // Starts the feed server on the port (0 picks a free one) and shows the simulator window.
    // Throws SystemError when the port is taken.
    DemoHost(std::filesystem::path data_directory, quint16 port);
    ~DemoHost();
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

    // Makes the controller, as normal start does once its checks have passed.
    Controller& start(QApplication& app);
    Controller* controller() const { return controller_; }

    test::FeedServer& server() { return *server_; }
    // The policy of the local feed's origin, which the controller judges by.
    FeedPolicy policy() const;
    SimulatorWindow& simulator() { return *simulator_; }
    StandInDesktop& desktop() { return *desktop_; }
    const std::filesystem::path& data_directory() const { return data_directory_; }

    // The private link of the local feed, with this run's key.
    std::string private_link() const;
    const QString& key() const { return key_; }

    // Pushes a running session's data to the feed's panels, four times a second.
    void start_sample_data();

    // Brings the simulator to the front, as a click on it does.
    void focus_simulator();
    // The simulator's client rectangle on the screen, in physical pixels.
    PixelBox simulator_client() const;
    // Where the overlay belongs now: the simulator's client area and the placement in use.
    PixelBox expected_overlay() const;
    // The live surface's window rectangle in physical pixels.
    PixelBox overlay_geometry() const;

    // What the screen shows of the simulator with the overlay over it, composed from the two
    // windows' own images: a plain X server has no compositor to blend translucent windows.
    // With `outline`, a dotted line marks the overlay's rectangle, which is itself invisible.
    QImage compose(bool outline = false) const;

private:
    std::filesystem::path data_directory_;
    QString key_;
    std::unique_ptr<test::FeedServer> server_;
    std::unique_ptr<SimulatorWindow> simulator_;
    std::unique_ptr<StandInDesktop> desktop_;
    Controller* controller_ = nullptr;
    std::unique_ptr<QTimer> data_timer_;
    double data_time_ = 0;

    void push_sample_data();
};

using test::press_hotkey;
using test::run_script;
using test::settle;
using test::wait_until;

// Drags a panel of the preview by its label with the mouse, as a user does. False when the
// panel cannot be found.
bool drag_panel(OverlayWindow& preview, const QString& panel, QPoint by);

// A window's image, as the window paints itself.
QImage window_image(QWidget& widget);

PixelBox physical_geometry(const QWidget& widget);

}  // namespace pelmora::demo
