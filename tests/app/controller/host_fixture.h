#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/desktop.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "tests/support/browser/browser_test_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {

// A host over a local feed, with a scratch data folder and the stand-in's protection of the
// settings; each desktop's fixture adds its own simulator and checks.
class HostFixture : public ::testing::Test {
protected:
    // The engine is closed to this process's own port; the host judges by its policy.
    void start_feed_and_folder(const std::string& prefix) {
        server = std::make_unique<FeedServer>(KEY);
        ASSERT_TRUE(server->listen(feed_port())) << "port " << feed_port() << " is taken";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch = make_scratch_directory(prefix + info->test_suite_name() + "-" + info->name());
        data = scratch / "PelmoraOverlay";
        standin.set_user("driver");
    }

    void TearDown() override {
        if (controller) {
            controller->cleanup();
            delete controller;
            controller = nullptr;
        }
        settle(50);
        std::error_code ec;
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
    }

    FeedPolicy policy() const { return FeedPolicy(server->origin().toStdString()); }
    SettingsStore store() const { return SettingsStore(data, policy()); }
    void save(const Settings& settings) { store().save(settings); }

    Controller& start_on(std::unique_ptr<Desktop> desktop) {
        controller = new Controller(*qApp, store(), std::move(desktop));
        return *controller;
    }

    QString message_line() const { return controller->panel().message()->text(); }

    standin::Win32StandIn standin;
    std::unique_ptr<FeedServer> server;
    std::filesystem::path scratch;
    std::filesystem::path data;  // the data folder's place inside the scratch folder
    Controller* controller = nullptr;
};

}  // namespace pelmora::test
