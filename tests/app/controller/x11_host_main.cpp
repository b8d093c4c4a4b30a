// One X11 desktop and one application on it, and so one browser engine, for the whole binary.
// The desktop starts first: the application connects to its display, and goes before it.
#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "desktop_overlay/engine/engine_closure.h"
#include "tests/app/controller/x11_host_fixture.h"
#include "tests/support/browser/browser_test_support.h"

namespace pelmora::test {

namespace {
std::unique_ptr<X11Session> shared_session;
}  // namespace

X11Session& x11_session() { return *shared_session; }

}  // namespace pelmora::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    using pelmora::test::shared_session;
    // Waits run the application's events once it exists.
    shared_session = std::make_unique<pelmora::test::X11Session>([](std::chrono::milliseconds time) {
        if (QCoreApplication::instance() != nullptr) {
            pelmora::test::settle(static_cast<int>(time.count()));
        } else {
            std::this_thread::sleep_for(time);
        }
    });
    setenv("DISPLAY", shared_session->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    int status = 1;
    {
        if (!pelmora::test::prepare_browser_process()) return 1;
        const std::string origin = pelmora::test::reserve_feed_origin();
        if (origin.empty()) return 3;
        pelmora::EngineArguments closed(argv[0], origin, pelmora::RouteQuery(pelmora::system_route));
        pelmora::test::set_engine_route(&closed.route());
        QApplication app(closed.argc(), closed.argv());
        status = RUN_ALL_TESTS();
    }
    shared_session.reset();
    return status;
}
