/*
 * Drives the layout editor in a running host against a local feed server: each fixture test stores
 * settings with a known arrangement, opens the editor, then works through its buttons and its
 * preview page. Scripts run in the page change or read the arrangement, and the outcome is checked
 * in the page, in the stored settings and in the controller. Loads and script answers arrive
 * through the event loop, so the tests wait until both buttons are enabled before they use the
 * arrangement. One plain test checks the dialog's size calculation.
 */
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "tests/app/controller/controller_fixture.h"

namespace pelmora::test {
using nlohmann::ordered_json;

namespace {

constexpr auto text = &pelmora::qt_text;

// Baseline on disk before each editor test: tests that must not save compare the stored panels
// with it.
const ordered_json SAVED =
    ordered_json::parse(R"({"version": 1, "widgets": {"coach": {"x": 700, "y": 40, "scale": 1}}})");

class Editor : public HostTest {
protected:
    // Saves, starts and opens in that order, so the host starts with these settings. A server
    // fault that the preview should meet has to be set before this call.
    LayoutEditor& open_editor() {
        // The blank "opacity=" pair is there to be dropped: the preview's query is expected to
        // keep "units=metric" and lose it.
        save(Settings(link(QStringLiteral("units=metric&opacity=")), Layout(70, 20, 80), SAVED));
        start();
        controller->edit_layout();
        return *controller->editor();
    }
    bool buttons_enabled(const LayoutEditor& e) const {
        return e.save_button()->isEnabled() && e.reset_button()->isEnabled();
    }
    // Scripts run only for their effect end in "true", so that their result is a plain value.
    QVariant in_preview(LayoutEditor& e, const QString& script) { return run_script(e.view()->browser_page(), script); }
    // The arrangement the preview's page shows now.
    ordered_json shown(LayoutEditor& e) {
        // The arrangement crosses as JSON text and is parsed here. Parsing throws if the script
        // gave no text, so call this only once the page has its layout object.
        return ordered_json::parse(
            in_preview(e, QStringLiteral("JSON.stringify(window.PelmoraOverlayLayout.getLayout())"))
                .toString()
                .toStdString());
    }
};

}  // namespace

TEST(LayoutEditorSize, IsAtMostNineTenthsOfTheAvailableAreaFractionsDropped) {
    // Nine tenths would be 1728 by 972, so both sides stop at the upper limit of 1100 by 780.
    EXPECT_EQ(layout_editor_size(QSize(1920, 1080)), QSize(1100, 780));
    // Below the limit: 731 * 0.9 = 657.9, which becomes 657 and is not rounded up.
    EXPECT_EQ(layout_editor_size(QSize(900, 731)), QSize(810, 657));
    // The last size below the limit on both sides, 1099.8 and 779.4; one pixel more each way gives
    // 1100.7 and 780.3, which reach it.
    EXPECT_EQ(layout_editor_size(QSize(1222, 866)), QSize(1099, 779));
    EXPECT_EQ(layout_editor_size(QSize(1223, 867)), QSize(1100, 780));
}

TEST_F(Editor, ButtonsWaitUntilThePreviewTakesTheLayout) {
    LayoutEditor& e = open_editor();
    EXPECT_EQ(e.windowTitle(), QStringLiteral("Pelmora — Edit panel layout"));
    EXPECT_TRUE(e.isModal());
    EXPECT_EQ(e.parent(), &controller->panel());
    EXPECT_EQ(e.size(), layout_editor_size(e.screen()->availableGeometry().size()));
    EXPECT_FALSE(e.save_button()->isEnabled());
    EXPECT_FALSE(e.reset_button()->isEnabled());
    EXPECT_EQ(e.message()->text(), QStringLiteral("Loading layout preview…"));
    EXPECT_TRUE(e.view()->preview());

    ASSERT_TRUE(wait_until([&] { return buttons_enabled(e); }));
    EXPECT_EQ(e.message()->text(), text(LAYOUT_EDIT_HINT));
    // The sample mode: no key, no load number, blank pairs dropped, "demo" last.
    // The live surface loads the same page at the same time; its request may come last.
    QList<ReceivedRequest> requests;
    for (const ReceivedRequest& r : server->requests_for(QStringLiteral("/sim-overlay"))) {
        if (r.query.contains(QLatin1String("demo="))) requests.append(r);
    }
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.last().query, QStringLiteral("units=metric&preset=broadcast&transparent=1&demo=1"));
    EXPECT_EQ(shown(e)["widgets"]["coach"], SAVED["widgets"]["coach"]);  // the saved arrangement reached the page

    // A new load of the preview disables them again until the page accepts the layout.
    QList<bool> enabled_after;
    // Qt calls slots in the order they were connected, so this one records the buttons as handlers
    // connected earlier have left them.
    QObject::connect(e.view(), &OverlayWindow::layoutReady, &e, [&](bool) { enabled_after << buttons_enabled(e); });
    e.view()->load_preview(controller->current()->url(), controller->current()->panels());
    // Two signals are expected for one load: the first finds the buttons disabled, the second
    // comes when the page has taken the layout.
    EXPECT_TRUE(wait_until([&] { return enabled_after.size() == 2; }));
    EXPECT_EQ(enabled_after, (QList<bool>{false, true}));
}

TEST_F(Editor, SaveAndLockStoresTheArrangementAndReloadsTheLiveFeed) {
    LayoutEditor& e = open_editor();
    ASSERT_TRUE(wait_until([&] { return buttons_enabled(e); }));
    controller->toggle();  // overlay off: saving turns it back on
    ASSERT_FALSE(controller->enabled());
    // The live surface and the preview request the same path, so the count covers both.
    ASSERT_TRUE(wait_until([&] { return server->requests_for(QStringLiteral("/sim-overlay")).size() >= 2; }));

    // Move the fuel panel through the page's own layout object, as a drag does.
    in_preview(e, QStringLiteral("window.PelmoraOverlayLayout.setLayout({version: 1, widgets: "
                                 "{fuel: {x: 300, y: 200.5, scale: 1.25}}}); true"));
    e.save_button()->click();
    EXPECT_FALSE(e.save_button()->isEnabled());  // in flight
    ASSERT_TRUE(wait_until([&] { return e.closed(); }));
    EXPECT_EQ(e.result(), QDialog::Accepted);
    EXPECT_FALSE(e.isVisible());
    EXPECT_FALSE(controller->panel().isVisible());
    EXPECT_TRUE(controller->enabled());

    const auto stored = store().load();
    ASSERT_TRUE(stored);
    const auto fuel = ordered_json::parse(R"({"x": 300, "y": 200.5, "scale": 1.25})");
    EXPECT_EQ(stored->panels()["widgets"]["fuel"], fuel);
    // The file and the controller's copy in memory must agree after a save.
    EXPECT_EQ(stored->panels(), controller->current()->panels());
    EXPECT_EQ(stored->layout(), Layout(70, 20, 80));  // the placement in use, not the dialog's fields
    EXPECT_EQ(stored->url(), controller->current()->url());

    // The live surface loaded again and its page shows the new arrangement.
    // The preview's own loads may come after it, so not necessarily the last request.
    ASSERT_TRUE(wait_until([&] {
        // The preview's requests carry no load number, so a query ending in "&n=2" can only be the
        // live surface's second load, wherever it falls in the list.
        const auto loads = server->requests_for(QStringLiteral("/sim-overlay"));
        return std::any_of(loads.begin(), loads.end(),
                           [](const ReceivedRequest& r) { return r.query.endsWith(QStringLiteral("&n=2")); });
    }));
    EXPECT_TRUE(wait_until([&] {
        const QVariant live = run_script(controller->surface()->browser_page(),
                                         QStringLiteral("JSON.stringify(window.PelmoraOverlayLayout.getLayout())"));
        // While the page is still loading, the script may give no string; the type check keeps
        // that from the parser, which would throw, and the wait tries again.
        return live.typeId() == QMetaType::QString &&
               ordered_json::parse(live.toString().toStdString())["widgets"]["fuel"] == fuel;
    }));
}

TEST_F(Editor, RefusedArrangementsKeepTheSavedLayoutAndReenableTheButtons) {
    LayoutEditor& e = open_editor();
    ASSERT_TRUE(wait_until([&] { return buttons_enabled(e); }));
    const auto before = store().load()->panels();
    // In turn: no object, a panel name that is refused, an x out of range, a missing scale, and no
    // value. The parentheses make the arrow function return an object; without them the braces
    // would be read as its body.
    const QStringList answers = {
        QStringLiteral("null"),
        QStringLiteral("({version: 1, widgets: {radar: {x: 1, y: 1, scale: 1}}})"),
        QStringLiteral("({version: 1, widgets: {fuel: {x: 5000, y: 1, scale: 1}}})"),
        QStringLiteral("({version: 1, widgets: {fuel: {x: 10, y: 1}}})"),
        QStringLiteral("undefined"),
    };
    for (const QString& answer : answers) {
        // Without this, the wait below would be met at once by the error text of the round before.
        e.message()->clear();
        // The page's object is frozen: put a changed copy in its place.
        in_preview(e, QStringLiteral("window.PelmoraOverlayLayout = Object.assign({}, window.PelmoraOverlayLayout, "
                                     "{getLayout: () => %1}); true")
                          .arg(answer));
        e.save_button()->click();
        ASSERT_TRUE(wait_until([&] { return !e.message()->text().isEmpty(); })) << answer.toStdString();
        EXPECT_EQ(e.message()->text(), text(LAYOUT_SAVE_ERROR)) << answer.toStdString();
        // The next round needs this as well, since click() does nothing on a disabled button.
        EXPECT_TRUE(buttons_enabled(e));
        EXPECT_FALSE(e.closed());
        EXPECT_EQ(store().load()->panels(), before);
        EXPECT_EQ(controller->current()->panels(), before);
    }
}

TEST_F(Editor, AnswerAfterCancelSavesNothing) {
    LayoutEditor& e = open_editor();
    ASSERT_TRUE(wait_until([&] { return buttons_enabled(e); }));
    const auto file_before = store().load()->panels();
    // An empty arrangement differs from the stored one, so a save that went through by mistake
    // would show in the comparisons below.
    in_preview(e, QStringLiteral("window.PelmoraOverlayLayout.setLayout({version: 1, widgets: {}}); true"));
    e.save_button()->click();
    e.reject();  // before the page can answer
    EXPECT_TRUE(e.closed());
    EXPECT_TRUE(e.view()->disposed());
    // That nothing happens cannot be waited for, so the event loop runs for a while to let a late
    // answer arrive.
    settle(500);
    EXPECT_EQ(store().load()->panels(), file_before);
    EXPECT_EQ(controller->current()->panels(), file_before);
    // A late answer handed over by hand changes nothing either.
    e.layout_read(QStringLiteral("{\"version\": 1, \"widgets\": {}}"));
    EXPECT_EQ(store().load()->panels(), file_before);
}

TEST_F(Editor, PageWithoutLayoutObjectNeverEnablesTheButtons) {
    // Set before the editor opens, so that the preview's first load already meets the fault.
    server->set_fault(Fault::no_layout_object);
    LayoutEditor& e = open_editor();
    EXPECT_TRUE(wait_until([&] { return e.message()->text() == text(PREVIEW_LAYOUT_FAILED_MESSAGE); }));
    settle(500);
    EXPECT_FALSE(e.save_button()->isEnabled());
    EXPECT_FALSE(e.reset_button()->isEnabled());
    e.reject();
    EXPECT_TRUE(e.closed());
}

TEST_F(Editor, ResetPutsThePanelsBackWithoutSaving) {
    LayoutEditor& e = open_editor();
    ASSERT_TRUE(wait_until([&] { return buttons_enabled(e); }));
    const auto before = shown(e)["widgets"]["coach"];
    e.reset_button()->click();
    // Only a change from the saved place is checked, not where the panel lands; the check repeats
    // because the page may take a moment to apply the reset.
    EXPECT_TRUE(wait_until([&] { return shown(e)["widgets"]["coach"] != before; }));
    EXPECT_EQ(store().load()->panels(), SAVED);
}

TEST_F(Editor, EnterInThePreviewOrTheDialogKeepsTheArrangement) {
    LayoutEditor& e = open_editor();
    ASSERT_TRUE(wait_until([&] { return buttons_enabled(e); }));
    // Qt makes push buttons in a dialog auto-default unless told otherwise, and Enter would then
    // press one of them: a reset or a save nobody asked for.
    for (auto* b : e.findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
    }
    // Move the coach panel, as a drag does, and count the Enter keys that reach the page.
    in_preview(e,
               QStringLiteral("window.PelmoraOverlayLayout.setLayout({version: 1, widgets: "
                              "{coach: {x: 300, y: 200, scale: 1.25}}}); window.enters = 0;"
                              " addEventListener('keydown', (k) => { if (k.key === 'Enter') ++window.enters; }, true);"
                              " true"));
    const ordered_json moved = shown(e);
    ASSERT_EQ(moved["widgets"]["coach"], ordered_json::parse(R"({"x": 300, "y": 200, "scale": 1.25})"));

    // The web view hands its focus to an inner widget, and that one takes the keys, so the key
    // press is sent there.
    QWidget* preview = e.view()->focusProxy();
    ASSERT_NE(preview, nullptr);
    e.activateWindow();
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_Return);
    // Proves that the key reached the page; otherwise the unchanged arrangement below would prove
    // nothing.
    EXPECT_TRUE(wait_until([&] { return in_preview(e, QStringLiteral("window.enters")).toInt() == 1; }, 5000));
    settle(1000);  // time for the page to hand the key back to the dialog
    EXPECT_EQ(shown(e), moved) << "after Enter in the preview";
    QTest::keyClick(&e, Qt::Key_Return);
    settle(500);
    EXPECT_EQ(shown(e), moved) << "after Enter in the dialog";

    EXPECT_FALSE(e.closed());
    EXPECT_TRUE(e.isVisible());
    EXPECT_TRUE(buttons_enabled(e));
    // The page shows the coach panel at 300, 200 while the file still has it at 700, 40: neither
    // Enter saved the move.
    EXPECT_EQ(store().load()->panels(), SAVED);
}

}  // namespace pelmora::test
