// One application, and so one browser engine, for the whole test binary.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "desktop_overlay/engine/engine_closure.h"
#include "tests/support/browser/browser_test_support.h"

int main(int argc, char** argv) {
    const bool child = argc >= 3 && std::strcmp(argv[1], "--child") == 0;
    if (!child) testing::InitGoogleTest(&argc, argv);
    if (!child && testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // no engine at build time

    if (!pelmora::test::prepare_browser_process()) return 1;
    const pelmora::test::Child routine =
        child ? pelmora::test::find_child(QString::fromLocal8Bit(argv[2])) : pelmora::test::Child{};
    if (child && !routine.run) return 2;

    // The engine is closed to everything but one origin, as in the program: a port of this
    // process's own for its feed server, whose policy the tests hand to what they build; its
    // relay asks for the route at the first connection. The system's proxy, if the run asks
    // for one, is in place before that.
    if (!pelmora::test::start_system_proxy(!child || routine.closed)) return 3;
    const std::string origin = pelmora::test::reserve_feed_origin();
    if (origin.empty()) return 3;
    std::unique_ptr<pelmora::EngineArguments> closed;
    int open_argc = 1;
    if (!child || routine.closed) {
        closed = std::make_unique<pelmora::EngineArguments>(
            argv[0], origin, routine.route ? routine.route : pelmora::RouteQuery(pelmora::system_route));
        pelmora::test::set_engine_route(&closed->route());
    }
    QApplication app(closed ? closed->argc() : open_argc, closed ? closed->argv() : argv);
    if (child) return routine.run(pelmora::test::child_arguments(argc, argv));
    return RUN_ALL_TESTS();
}
