#include <QAbstractEventDispatcher>
#include <QAction>
#include <QTimer>

#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <fstream>

#include "desktop_overlay/app/tray.h"
#include "desktop_overlay/base/qt_text.h"
#include "tests/app/controller/controller_fixture.h"

namespace pelmora::test {

namespace {

constexpr auto text = &pelmora::qt_text;

QStringList menu_texts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

}  // namespace

TEST_F(HostTest, FirstStartWithoutSettingsOpensTheDialog) {
    Controller& c = start();
    EXPECT_TRUE(c.panel().isVisible());
    EXPECT_TRUE(message_line().isEmpty());
    EXPECT_EQ(c.panel().size_box()->value(), 100);
    EXPECT_EQ(c.panel().horizontal()->value(), 50);
    EXPECT_EQ(c.panel().vertical()->value(), 50);
    EXPECT_FALSE(c.enabled());
    EXPECT_FALSE(c.current().has_value());
    EXPECT_TRUE(c.hotkey_ok());
    EXPECT_TRUE(standin.hotkey_registered(c.hotkey_handle(), 1));
    // The hotkey belongs to the dialog's native window, so that window has to exist even while the
    // dialog is hidden.
    EXPECT_EQ(c.hotkey_handle(), static_cast<std::uintptr_t>(c.panel().winId()));
    EXPECT_EQ(menu_texts(c.menu()),
              (QStringList{QStringLiteral("Show overlay  •  Ctrl+Alt+O"), QStringLiteral("Settings…"),
                           QStringLiteral("Reload feed"), QStringLiteral("---"), QStringLiteral("Quit overlay")}));
    EXPECT_EQ(c.tray()->toolTip(), QStringLiteral("Pelmora Overlay"));
    EXPECT_EQ(c.tray()->contextMenu(), c.menu());
    EXPECT_TRUE(c.follow_timer()->isActive());
    EXPECT_EQ(c.follow_timer()->interval(), 100);
    EXPECT_EQ(c.surface()->parent(), nullptr);
    EXPECT_FALSE(c.surface()->preview());
    // Nothing is loaded without settings.
    settle(300);
    EXPECT_TRUE(server->requests_for(QStringLiteral("/sim-overlay")).isEmpty());
}

TEST_F(HostTest, StartWithSettingsLoadsTheFeedAndShowsTheOverlayOverTheSimulator) {
    save(Settings(link(QStringLiteral("units=metric")), Layout(80, 33, 67)));
    std::vector<bool> visible_at_placement;
    // Installed before the start so that the first placement is recorded. The callback goes
    // through the fixture's controller, which is set only once the constructor has returned, so it
    // relies on placements coming from later ticks.
    standin.on_window_position(
        [&](const standin::WindowPosition&) { visible_at_placement.push_back(controller->surface()->isVisible()); });
    Controller& c = start();
    EXPECT_FALSE(c.panel().isVisible());
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Hide overlay  •  Ctrl+Alt+O"));
    ASSERT_TRUE(shows_overlay());
    const auto requests = server->requests_for(QStringLiteral("/sim-overlay"));
    ASSERT_EQ(requests.size(), 1);
    // The link's own query comes first and the host's additions follow, ending in the load number.
    // The key is not part of the query the server sees.
    EXPECT_EQ(requests[0].query, QStringLiteral("units=metric&preset=broadcast&transparent=1&n=1"));

    const PixelBox box = expected(Layout(80, 33, 67));
    const auto placed = last_position();
    ASSERT_TRUE(placed);
    EXPECT_EQ((PixelBox{placed->x, placed->y, placed->width, placed->height}), box);
    EXPECT_EQ(placed->insert_after, -1);
    EXPECT_EQ(placed->flags, 48u);
    // Placed before it is shown and once more right after.
    ASSERT_GE(visible_at_placement.size(), 2u);
    EXPECT_FALSE(visible_at_placement[0]);
    EXPECT_TRUE(visible_at_placement[1]);
    EXPECT_TRUE(message_line().startsWith(QStringLiteral("Feed: ")));
}

TEST_F(HostTest, UnreadableSettingsLeaveTheHostUnconfigured) {
    std::filesystem::create_directories(data);
    // A file that exists but cannot be read must give an error message, unlike a missing file,
    // which opens the dialog with an empty line.
    std::ofstream(data / "settings.dpapi") << "damaged";
    Controller& c = start();
    EXPECT_TRUE(c.panel().isVisible());
    EXPECT_EQ(message_line(), text(SETTINGS_LOAD_ERROR));
    EXPECT_FALSE(c.current().has_value());
    EXPECT_FALSE(c.enabled());
}

TEST_F(HostTest, TakenHotkeyMessageWinsAndTheEntryLosesItsSuffix) {
    std::filesystem::create_directories(data);
    std::ofstream(data / "settings.dpapi") << "damaged";
    // Has to come before the start, because the host asks for its hotkey while it is being
    // constructed.
    standin.hold_hotkey_elsewhere(0x0003, 79);
    Controller& c = start();
    EXPECT_FALSE(c.hotkey_ok());
    // Both failures are present here, the damaged file and the taken hotkey, and the one message
    // line shows the hotkey's.
    EXPECT_EQ(message_line(), text(HOTKEY_TAKEN_MESSAGE));
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Show overlay"));
    c.cleanup();
    const auto names = standin.call_names();
    // A hotkey that was never obtained must not be released, so the calls themselves are counted.
    EXPECT_EQ(std::count(names.begin(), names.end(), "UnregisterHotKey"), 0);
}

TEST_F(HostTest, TakenHotkeyWithSettingsStillShowsTheOverlay) {
    save(Settings(link()));
    standin.hold_hotkey_elsewhere(0x0003, 79);
    Controller& c = start();
    // Valid settings alone leave the dialog closed; it opens here so that the message can be read.
    EXPECT_TRUE(c.panel().isVisible());
    EXPECT_EQ(message_line(), text(HOTKEY_TAKEN_MESSAGE));
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Hide overlay"));
    EXPECT_TRUE(shows_overlay());
}

TEST_F(HostTest, ToggleWhileUnconfiguredOpensTheDialogOnly) {
    Controller& c = start();
    // The first start has opened the dialog, so it is hidden to prove that the hotkey brings it
    // back.
    c.panel().hide();
    EXPECT_TRUE(press_hotkey());
    EXPECT_TRUE(c.panel().isVisible());
    EXPECT_FALSE(c.enabled());
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Show overlay  •  Ctrl+Alt+O"));
}

TEST_F(HostTest, FollowLoopHidesWheneverAConditionFails) {
    save(Settings(link()));
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());

    // Turning off hides at once; turning on shows on a later tick.
    c.toggle_action()->trigger();
    EXPECT_FALSE(c.surface()->isVisible());
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Show overlay  •  Ctrl+Alt+O"));
    // About three ticks pass, and none of them may show the overlay again while it is off.
    settle(300);
    EXPECT_FALSE(c.surface()->isVisible());
    EXPECT_TRUE(press_hotkey());
    EXPECT_TRUE(c.enabled());
    // The hotkey only switches the state; placing and showing are left to the follow tick.
    EXPECT_FALSE(c.surface()->isVisible());
    ASSERT_TRUE(shows_overlay(3000));

    // Another window in front.
    standin::Window other;
    const auto dialog = standin.add_window(other);
    standin.set_foreground(dialog);
    // Each condition is broken alone and restored before the next, so a hidden overlay can be put
    // down to that one condition.
    EXPECT_TRUE(wait_until([&] { return !c.surface()->isVisible(); }, 3000));
    standin.set_foreground(sim);
    ASSERT_TRUE(shows_overlay(3000));

    // The simulator minimised.
    standin.window(sim).minimised = true;
    EXPECT_TRUE(wait_until([&] { return !c.surface()->isVisible(); }, 3000));
    standin.window(sim).minimised = false;
    ASSERT_TRUE(shows_overlay(3000));

    // Nothing in front at all.
    standin.set_foreground(0);
    EXPECT_TRUE(wait_until([&] { return !c.surface()->isVisible(); }, 3000));
    standin.set_foreground(sim);
    ASSERT_TRUE(shows_overlay(3000));
}

TEST_F(HostTest, MovedSimulatorWindowIsFollowedOnTheNextTicks) {
    save(Settings(link(), Layout(60, 10, 90)));
    start();
    ASSERT_TRUE(shows_overlay());
    // Onto a monitor left of and above the primary one.
    standin.window(sim).screen_origin = {-2560, -200};
    // The event loop does not run between these two assignments, so no tick can see the new origin
    // with the old size.
    standin.window(sim).client = {0, 0, 2560, 1440};
    // Size 60 % of 2560 x 1440 is 1536 x 864. The free space is 1024 x 576: 10 % across gives
    // -2560 + 102.4, rounded to -2458, and 90 % down gives -200 + 518.4, rounded to 318.
    const PixelBox box{-2458, 318, 1536, 864};
    EXPECT_TRUE(wait_until(
        [&] {
            const auto p = last_position();
            return p && PixelBox{p->x, p->y, p->width, p->height} == box;
        },
        3000));
    EXPECT_TRUE(controller->surface()->isVisible());
}

TEST_F(HostTest, UnhealthyFeedHidesTheOverlay) {
    save(Settings(link()));
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    // The overlay was already visible, so this checks that health is probed again after the load
    // and not just once.
    server->set_state(QStringLiteral("LIVE"));  // not a state the host accepts
    EXPECT_TRUE(wait_until([&] { return !c.surface()->isVisible(); }, 5000));
    EXPECT_EQ(message_line(), text(UNHEALTHY_MESSAGE));
    server->set_state(QStringLiteral("paused"));
    EXPECT_TRUE(shows_overlay(5000));
    // Recovery needs no reload: the next good answer replaces the error with the state the feed
    // reports.
    EXPECT_EQ(message_line(), QStringLiteral("Feed: paused"));
}

TEST_F(HostTest, PlacementFailureHidesAndReportsUntilItHeals) {
    save(Settings(link()));
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    QStringList seen;
    QObject::connect(c.surface(), &OverlayWindow::healthChanged, [&](const QString& m) { seen << m; });
    // The failure is permanent because a single one could be healed by the next tick before the
    // test sees the overlay hidden.
    standin.fail("SetWindowPos", 5, standin::Times::always);
    EXPECT_TRUE(wait_until([&] { return !c.surface()->isVisible(); }, 3000));
    EXPECT_TRUE(wait_until([&] { return seen.contains(text(FOLLOW_FAILED_MESSAGE)); }, 3000));
    EXPECT_FALSE(c.surface()->healthy());
}

TEST_F(HostTest, OverlayOutsideTheCoordinateRangeFailsOneTickAndTheNextTriesAgain) {
    save(Settings(link(), Layout(50, 100, 50)));
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    QStringList seen;
    QObject::connect(c.surface(), &OverlayWindow::healthChanged, [&](const QString& m) { seen << m; });

    // Near the right end of a large virtual desktop the simulator's client area still fits the
    // 32-bit range, but the overlay to its right side would not.
    c.follow_timer()->stop();  // one tick by hand first: a failure must not escape it
    // The overlay is 800 wide and sits at the right end of the 1600 wide client area, so its left
    // edge would be 2147483000 + 800 = 2147483800, above the 32-bit limit of 2147483647.
    standin.window(sim).screen_origin = {2147483000, 50};
    ASSERT_NO_THROW(c.follow());
    EXPECT_FALSE(c.surface()->isVisible());
    EXPECT_FALSE(c.surface()->healthy());
    EXPECT_TRUE(seen.contains(text(FOLLOW_FAILED_MESSAGE)));

    // The timer's ticks try again after the next health probe and fail the same way, then
    // show the overlay once it fits again.
    c.follow_timer()->start();
    // The tick by hand gave the first report, so reaching three takes repeated tries by the timer.
    EXPECT_TRUE(wait_until([&] { return seen.count(text(FOLLOW_FAILED_MESSAGE)) >= 3; }, 5000));
    EXPECT_FALSE(c.surface()->isVisible());
    standin.window(sim).screen_origin = {100, 50};
    EXPECT_TRUE(shows_overlay(5000));
    const auto p = last_position();
    ASSERT_TRUE(p);
    EXPECT_EQ((PixelBox{p->x, p->y, p->width, p->height}), expected(Layout(50, 100, 50)));
}

TEST_F(HostTest, TinySimulatorWindowHidesTheOverlayWithoutFailing) {
    save(Settings(link(), Layout(50, 50, 50)));
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    standin.window(sim).client = {0, 0, 1, 1};  // rounds to an empty overlay
    EXPECT_TRUE(wait_until([&] { return !c.surface()->isVisible(); }, 3000));
    settle(300);
    EXPECT_FALSE(c.surface()->isVisible());
    // An overlay with no area is a reason to hide, not to switch off, so it comes back by itself
    // once the window grows.
    EXPECT_TRUE(c.enabled());
    standin.window(sim).client = {0, 0, 1600, 900};
    EXPECT_TRUE(shows_overlay(3000));
}

TEST_F(HostTest, ReloadLoadsTheFeedAgainWithTheNextNumber) {
    save(Settings(link()));
    Controller& c = start();
    // The first request has to arrive before the reload, or the two loads could not be told apart
    // by count.
    ASSERT_TRUE(wait_until([&] { return server->requests_for(QStringLiteral("/sim-overlay")).size() == 1; }));
    c.toggle();  // disabled: reload keeps that state
    c.reload();
    ASSERT_TRUE(wait_until([&] { return server->requests_for(QStringLiteral("/sim-overlay")).size() == 2; }));
    // The number goes up with each load, so the reloaded address differs from the first one.
    EXPECT_TRUE(server->requests_for(QStringLiteral("/sim-overlay"))[1].query.endsWith(QStringLiteral("&n=2")));
    EXPECT_FALSE(c.enabled());
}

TEST_F(HostTest, ForgetStartsAFreshSurfaceAndTheOldOneIsNeverShownAgain) {
    save(Settings(link()));
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    // A QPointer turns null when its object is deleted, which lets the test watch the old surface
    // go without touching freed memory.
    QPointer<OverlayWindow> old = c.surface();
    // Text typed but never saved has to be cleared as well, not only the stored link.
    c.panel().link()->setText(QStringLiteral("typed"));
    c.forget();
    EXPECT_FALSE(std::filesystem::exists(data / "settings.dpapi"));
    EXPECT_FALSE(c.current().has_value());
    EXPECT_FALSE(c.enabled());
    EXPECT_NE(c.surface(), old.data());
    EXPECT_TRUE(c.panel().link()->text().isEmpty());
    EXPECT_EQ(message_line(), text(FORGOTTEN_MESSAGE));
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Show overlay  •  Ctrl+Alt+O"));
    EXPECT_TRUE(wait_until([&] { return old.isNull(); }, 3000));  // disposed and deleted
    // Several ticks run with the simulator still in front, and the fresh surface must stay hidden
    // because the host is off.
    settle(400);
    EXPECT_FALSE(c.surface()->isVisible());
    c.panel().hide();
    EXPECT_TRUE(press_hotkey());
    EXPECT_TRUE(c.panel().isVisible());

    // The fresh surface is set up as the first was: the host's policy, its messages in the dialog.
    EXPECT_EQ(c.surface()->policy().origin(), policy().origin());
    // Only a surface whose signals are connected to the dialog can bring the feed's state to the
    // message line, so this proves the wiring of the replacement.
    c.use_settings(Settings(policy().normalize(link())));
    EXPECT_TRUE(wait_until([&] { return message_line().startsWith(text(FEED_STATE_PREFIX)); }))
        << message_line().toStdString();
}

// The build's own origin is not the local feed's: the host works only because the policy of
// its store reaches every part that judges addresses.
TEST_F(HostTest, EveryPartJudgesByThePolicyOfTheStore) {
    // Without this the checks below would also pass for a part that fell back to the built-in
    // origin.
    ASSERT_NE(policy().origin(), std::string(FEED_ORIGIN));
    save(Settings(link()));
    Controller& c = start();
    EXPECT_EQ(c.policy().origin(), policy().origin());
    EXPECT_EQ(c.surface()->policy().origin(), policy().origin());
    EXPECT_EQ(c.panel().policy().origin(), policy().origin());
    EXPECT_TRUE(shows_overlay());
    c.edit_layout();
    ASSERT_NE(c.editor(), nullptr);
    EXPECT_EQ(c.editor()->view()->policy().origin(), policy().origin());
}

TEST_F(HostTest, ForgetThatCannotRemoveChangesNothing) {
    save(Settings(link()));
    Controller& c = start();
    OverlayWindow* surface = c.surface();
    std::filesystem::remove(data / "settings.dpapi");
    // A directory that is not empty cannot be removed by a plain file removal, so forgetting fails
    // whatever rights the test runs with.
    std::filesystem::create_directories(data / "settings.dpapi" / "blocked");
    c.forget();
    EXPECT_EQ(message_line(), text(FORGET_FAILED_MESSAGE));
    EXPECT_TRUE(c.current().has_value());
    EXPECT_TRUE(c.enabled());
    // Removing the file has to come before the rest of forgetting: if it fails, the settings, the
    // state and the surface all stay as they were.
    EXPECT_EQ(c.surface(), surface);
}

TEST_F(HostTest, EditLayoutNeedsSettingsThenKeepsOneEditor) {
    Controller& c = start();
    c.edit_layout();
    EXPECT_EQ(message_line(), text(EDIT_NEEDS_SETTINGS_MESSAGE));
    EXPECT_EQ(c.editor(), nullptr);

    c.use_settings(Settings(policy().normalize(link())));
    c.edit_layout();
    ASSERT_NE(c.editor(), nullptr);
    LayoutEditor* first = c.editor();
    EXPECT_EQ(first->parent(), &c.panel());
    c.edit_layout();
    EXPECT_EQ(c.editor(), first);  // an open editor is raised, not doubled
    // Rejecting closes the editor but does not delete it, so closed() can still be read. The next
    // edit_layout replaces it, and the old one is deleted soon after.
    first->reject();
    EXPECT_TRUE(first->closed());
    QPointer<LayoutEditor> old(first);
    c.edit_layout();
    EXPECT_NE(c.editor(), first);
    EXPECT_TRUE(wait_until([&] { return old.isNull(); }, 3000));
}

TEST_F(HostTest, CleanupRejectsAnOpenEditorAndReleasesTheHotkey) {
    save(Settings(link()));
    Controller& c = start();
    c.edit_layout();
    ASSERT_NE(c.editor(), nullptr);
    // The preview and the handle are fetched before the cleanup, so the checks use the values that
    // were in force while the host ran.
    OverlayWindow* preview = c.editor()->view();
    const auto handle = c.hotkey_handle();
    // Cleanup stops and disposes but leaves the objects in place until the controller is deleted.
    // It also has to bear a second call, since TearDown makes one.
    c.cleanup();
    EXPECT_TRUE(c.editor()->closed());
    EXPECT_TRUE(preview->disposed());
    EXPECT_FALSE(standin.hotkey_registered(handle, 1));
    EXPECT_FALSE(c.follow_timer()->isActive());
    EXPECT_TRUE(c.surface()->disposed());
    EXPECT_FALSE(press_hotkey());  // the filter is gone
}

}  // namespace pelmora::test
