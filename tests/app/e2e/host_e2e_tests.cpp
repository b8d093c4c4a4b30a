// The host as a user meets it: a stand-in simulator window on the stand-in Windows desktop,
// the real controller and dialogs, the real settings store and browser engine, and the local
// sample feed. Checks what the user would see, on the real windows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "demo/host.h"
#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/layout_editor.h"
#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/settings/settings.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/browser/browser_test_support.h"
#include "tests/support/hotkey_press.h"
#include "tests/support/scratch_directory.h"

using namespace pelmora::demo;

namespace pelmora::test {
using nlohmann::ordered_json;

namespace {

// The follow loop runs every 100 ms; "on the next ticks" allows for the tick that was
// already under way and one more.
constexpr int FEW_TICKS = 3;
// Only an upper limit for a condition that never comes true. How quickly the overlay reacts is
// judged in ticks, so a slow machine does not fail a test just by being slow.
constexpr int WAIT_MS = 20000;

// A pointer to the conversion function under a short name, which keeps the comparisons below
// readable.
constexpr auto text = &pelmora::qt_text;

// Finds a button by its exact visible text, so a changed caption breaks the tests just as it would
// confuse a user. The result is null when no button matches.
QPushButton* find_button(QWidget& dialog, const QString& label) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == label) return b;
    }
    return nullptr;
}

// Asks the page itself for its layout. The script turns the object into text, and parsing runs
// with exceptions off, so a page that is not ready yields a discarded value instead of a throw.
// Callers that poll can simply ask again.
ordered_json page_layout(OverlayWindow& surface) {
    const QVariant answer =
        run_script(surface.browser_page(), QStringLiteral("JSON.stringify(window.PelmoraOverlayLayout.getLayout())"));
    return ordered_json::parse(answer.toString().toStdString(), nullptr, false);
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the encrypted bytes exactly as they are on disk, with no line-end
    // translation.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own data directory and demo host, and counts the controller's follow ticks
// so that reactions can be measured in them. A test either calls start_with, which saves settings
// first, or start, which begins with an empty store.
class DemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch = test::make_scratch_directory(std::string("pelmora-e2e-") + info->name());
        data = scratch / "PelmoraOverlay";
        std::filesystem::create_directories(data);
        // A host that cannot be built is reported as a fatal failure with its reason. GoogleTest
        // then skips the test body but still runs TearDown, which therefore has to cope with an
        // empty host.
        try {
            // The engine is closed to this process's own port: the host's feed serves there.
            host = std::make_unique<DemoHost>(data, test::feed_port());
        } catch (const std::exception& failure) {
            FAIL() << failure.what();
        }
    }

    void TearDown() override {
        // Goes first because the connected lambdas write to this fixture and to variables of the
        // finished test body. Destroying their context object cuts the connections before the host
        // shuts down and can emit anything more.
        ticks_context.reset();
        host.reset();
        // The error code form does not throw, so a file that is still held open cannot turn a
        // passed test into a failed one.
        std::error_code ec;
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
    }

    // Saved settings, then the host started with the simulator in front.
    Controller& start_with(const Layout& layout, const ordered_json& panels = widget_layout()) {
        // Has to happen before the start, because a host that starts with nothing saved opens its
        // settings dialog instead.
        store().save(Settings(host->policy().normalize(host->private_link()), layout, panels));
        host->focus_simulator();
        return start();
    }

    Controller& start() {
        Controller& c = host->start(*qApp);
        ticks_context = std::make_unique<QObject>();
        // The context object limits the life of this connection: once it is destroyed, the timer
        // can no longer reach the counter.
        QObject::connect(c.follow_timer(), &QTimer::timeout, ticks_context.get(), [this] { ++ticks; });
        return c;
    }

    Controller& controller() { return *host->controller(); }
    // Builds a new store on every call, so what it loads comes from the file and not from anything
    // the controller's own store might remember.
    SettingsStore store() const { return SettingsStore(data, host->policy()); }
    bool overlay_shown() { return controller().surface()->isVisible(); }
    // The expected box is worked out anew on each call, so the check stays right while the
    // simulator window moves.
    bool overlay_in_place() { return overlay_shown() && host->overlay_geometry() == host->expected_overlay(); }

    // Follow ticks that ran until the condition held, or nothing when it never did.
    std::optional<int> ticks_until(const std::function<bool()>& condition) {
        // The counter is never reset, so the difference is taken. A condition that already holds
        // gives few ticks or none, and an empty result means that the time ran out.
        const int from = ticks;
        if (!wait_until(condition, WAIT_MS)) return std::nullopt;
        return ticks - from;
    }

    std::filesystem::path scratch;
    std::filesystem::path data;
    std::unique_ptr<DemoHost> host;
    std::unique_ptr<QObject> ticks_context;
    int ticks = 0;
};

}  // namespace

TEST_F(DemoTest, OverlayAppearsOverTheSimulatorWithinAFewTicksOfTheFeedTurningHealthy) {
    std::optional<int> healthy_at;
    Controller& c = start_with(Layout(70, 50, 100));
    // Connected before the event loop runs again in the wait below, so the first healthy report is
    // not missed. Only that first one is recorded, as the tick count at that moment.
    QObject::connect(c.surface(), &OverlayWindow::healthChanged, ticks_context.get(), [&](const QString& m) {
        if (!healthy_at && m.startsWith(text(FEED_STATE_PREFIX))) healthy_at = ticks;
    });
    const auto shown_after = ticks_until([&] { return overlay_shown(); });
    ASSERT_TRUE(shown_after) << "never shown; last status: " << c.surface()->last_state().toStdString();
    ASSERT_TRUE(healthy_at);
    // Measures from the healthy report and not from the start, so the time the engine needs to
    // load the page does not count.
    EXPECT_LE(ticks - *healthy_at, FEW_TICKS);

    // Exactly the placement's share of the simulator's client area, on the real window.
    const PixelBox client = host->simulator_client();
    EXPECT_EQ(host->overlay_geometry(), overlay_bounds(client, Layout(70, 50, 100)));
    // A worked example for a 1280 by 720 client area: 70 percent gives 896 by 504, which leaves
    // 384 and 216 pixels free. Half of 384 is 192 from the left, and all of 216 puts the overlay
    // at the bottom.
    EXPECT_EQ(host->overlay_geometry(), (PixelBox{client.x + 192, client.y + 216, 896, 504}));
    // Shown without taking the simulator's place in front.
    settle(300);
    EXPECT_EQ(host->desktop().standin().foreground(), host->desktop().simulator_handle());
    EXPECT_TRUE(overlay_in_place());
}

TEST_F(DemoTest, OverlayFollowsTheSimulatorWindowOnTheNextTicks) {
    start_with(Layout(60, 25, 75));
    // The overlay must be in place before the first change, otherwise the first count would
    // include the start-up.
    ASSERT_TRUE(ticks_until([&] { return overlay_in_place(); }));
    struct Case {
        const char* what;
        QRect geometry;
    };
    // The cases build on each other: the second keeps the position set by the first and changes
    // only the size, and the third changes both.
    for (const Case& change : {Case{"moved", QRect(300, 200, 1280, 720)}, Case{"resized", QRect(300, 200, 900, 500)},
                               Case{"moved and resized", QRect(0, 0, 1500, 950)}}) {
        SCOPED_TRACE(change.what);
        host->simulator().setGeometry(change.geometry);
        // Counting begins after the window has been changed, so the result is the overlay's own
        // delay.
        const auto followed = ticks_until([&] { return overlay_in_place(); });
        ASSERT_TRUE(followed);
        EXPECT_LE(*followed, FEW_TICKS);
        // Guards against an empty success: had the simulator window ignored the request, the
        // overlay would have been in place without moving.
        EXPECT_EQ(host->simulator_client().width, change.geometry.width());
    }
}

TEST_F(DemoTest, OverlayHidesWheneverTheUserShouldNotSeeItAndComesBack) {
    Controller& c = start_with(Layout());
    ASSERT_TRUE(ticks_until([&] { return overlay_in_place(); }));
    // The cause hides the overlay, the check looks at the reason while it is still hidden, and the
    // undo has to bring it back without a restart.
    struct Case {
        const char* what;
        std::function<void()> cause;
        std::function<void()> undo;
        std::function<void()> check;  // while hidden
    };
    const Case cases[] = {
        {"settings dialog in front", [&] { c.settings(); },
         [&] {
             // The dialog has to leave before the simulator is brought to the front, because the
             // overlay is expected back only with the simulator there.
             c.panel().hide();
             host->focus_simulator();
         },
         [&] { EXPECT_EQ(host->desktop().standin().foreground(), static_cast<std::uintptr_t>(c.panel().winId())); }},
        {"simulator minimised", [&] { host->simulator().showMinimized(); }, [&] { host->focus_simulator(); },
         [&] { EXPECT_TRUE(host->desktop().standin().window(host->desktop().simulator_handle()).minimised); }},
        {"hotkey", [&] { ASSERT_TRUE(press_hotkey()); }, [&] { ASSERT_TRUE(press_hotkey()); },
         [&] {
             // The hotkey changes the switch itself and not just the window, so the menu entry
             // must now offer to show the overlay.
             EXPECT_FALSE(c.enabled());
             EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Show overlay  •  Ctrl+Alt+O"));
         }},
        {"feed in a state the host does not accept", [&] { host->server().set_state(QStringLiteral("expired")); },
         [&] { host->server().set_state(QStringLiteral("live")); },
         [&] { EXPECT_EQ(c.panel().message()->text(), text(UNHEALTHY_MESSAGE)); }},
    };
    for (const Case& hide : cases) {
        SCOPED_TRACE(hide.what);
        hide.cause();
        ASSERT_TRUE(ticks_until([&] { return !overlay_shown(); }));
        // About four ticks, enough to expose an overlay that is hidden once and shown again by the
        // next tick.
        settle(400);  // and it stays hidden
        EXPECT_FALSE(overlay_shown());
        hide.check();
        hide.undo();
        // Waits for the exact place and not just for visibility, which also gives the next case a
        // visible overlay to hide.
        ASSERT_TRUE(ticks_until([&] { return overlay_in_place(); }));
    }
}

TEST_F(DemoTest, LinkPastedInTheDialogIsStoredEncrypted) {
    // Started without saved settings, so the dialog opens by itself and the link takes the user's
    // own way in: clipboard, paste button, save button.
    Controller& c = start();
    ASSERT_TRUE(c.panel().isVisible());  // first start: nothing saved
    QApplication::clipboard()->setText(QString::fromStdString(host->private_link()));
    find_button(c.panel(), QStringLiteral("Paste private link"))->click();
    c.panel().size_box()->setValue(80);
    find_button(c.panel(), QStringLiteral("Save and show in iRacing"))->click();
    ASSERT_FALSE(c.panel().isVisible()) << c.panel().message()->text().toStdString();
    // Saving hides the dialog but the simulator still has to be in front before the overlay may
    // appear.
    host->focus_simulator();
    ASSERT_TRUE(ticks_until([&] { return overlay_in_place(); }));

    // The file on disk holds nothing of the link or its key, not even a piece of the key.
    std::vector<std::string> entries;
    // The whole directory is listed, so a plain copy or a temporary file left beside the encrypted
    // one would fail the test.
    for (const auto& entry : std::filesystem::directory_iterator(data))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"settings.dpapi"});
    const std::string stored = read_file(data / "settings.dpapi");
    const std::string key = host->key().toStdString();
    ASSERT_EQ(key.size(), 43u);
    EXPECT_EQ(stored.find(host->private_link()), std::string::npos);
    // Slides a window of eight characters over the key: with 43 characters the starts run from 0
    // to 35, which makes 36 pieces. A piece of eight is long enough that a chance match in
    // encrypted bytes is very unlikely.
    for (std::size_t at = 0; at + 8 <= key.size(); ++at) {
        EXPECT_EQ(stored.find(key.substr(at, 8)), std::string::npos) << "key bytes at " << at;
    }
    // Parts of the address and names from the settings format, which would show up if the document
    // were only partly encrypted.
    for (const char* plain : {"127.0.0.1", "sim-overlay", "widgets", "\"url\""}) {
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
    }
    // And yet it is the user's settings: a fresh store reads them back.
    const auto loaded = store().load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->url(), host->policy().normalize(host->private_link()));
    // The size is the 80 set in the dialog, and the positions are the defaults, which were not
    // touched.
    EXPECT_EQ(loaded->layout(), Layout(80, 50, 50));
}

TEST_F(DemoTest, LayoutDraggedInTheEditorReachesTheLivePage) {
    Controller& c = start_with(Layout(90, 50, 50));
    ASSERT_TRUE(ticks_until([&] { return overlay_in_place(); }));
    // Reads the server's request log anew on each call, so the same lambda serves for counting and
    // for looking at the latest load.
    const auto feed_loads = [&] { return host->server().requests_for(QStringLiteral("/sim-overlay")); };
    ASSERT_EQ(feed_loads().size(), 1);

    c.settings();
    find_button(c.panel(), QStringLiteral("Edit panel layout…"))->click();
    ASSERT_NE(c.editor(), nullptr);
    LayoutEditor& editor = *c.editor();
    // The save button is enabled only once the preview can be edited. Reading the layout or
    // dragging before that would meet a page that is not ready.
    ASSERT_TRUE(wait_until([&] { return editor.save_button()->isEnabled(); }, WAIT_MS));
    const ordered_json before = page_layout(*editor.view());
    ASSERT_TRUE(drag_panel(*editor.view(), QStringLiteral("fuel"), QPoint(-400, -300)));
    ordered_json dragged;
    ASSERT_TRUE(wait_until(
        [&] {
            // Each poll replaces the last answer, so the variable ends up holding the first layout
            // that differs from the one before the drag. The object test comes first because
            // indexing a discarded value would throw.
            dragged = page_layout(*editor.view());
            return dragged.is_object() && dragged["widgets"]["fuel"] != before["widgets"]["fuel"];
        },
        5000));
    // Only the direction is compared: the drag is given in window pixels, while the page reports
    // its own units, and the two need not be the same size.
    EXPECT_LT(dragged["widgets"]["fuel"]["x"].get<double>(), before["widgets"]["fuel"]["x"].get<double>());
    EXPECT_LT(dragged["widgets"]["fuel"]["y"].get<double>(), before["widgets"]["fuel"]["y"].get<double>());
    EXPECT_EQ(dragged["widgets"]["coach"], before["widgets"]["coach"]);  // only the dragged panel moved

    // Counted again right before the save, because the single load checked above dates from before
    // the editor opened and the preview's address has the same path.
    const int loads_before = static_cast<int>(feed_loads().size());
    editor.save_button()->click();
    // Closing is the sign that the save went through. If it does not come, the editor's message is
    // printed as the reason.
    ASSERT_TRUE(wait_until([&] { return editor.closed(); }, WAIT_MS)) << editor.message()->text().toStdString();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_FALSE(c.panel().isVisible());

    // The server sees the live page load again, with the next load number and never the key.
    ASSERT_TRUE(wait_until([&] { return feed_loads().size() > loads_before; }, WAIT_MS));
    const auto reload = feed_loads().last();
    // The first load of the live page had number 1, so the reload must end in 2. The key travels
    // behind the # of the address, a part that browsers do not send to a server.
    EXPECT_TRUE(reload.query.endsWith(QStringLiteral("&n=2"))) << reload.query.toStdString();
    EXPECT_FALSE(reload.query.contains(host->key()));
    // The live page, back over the simulator, reports the new arrangement.
    host->focus_simulator();
    ASSERT_TRUE(ticks_until([&] { return overlay_in_place(); }));
    // The overlay can be visible before the page has taken on the layout, so the page is polled.
    // This JSON type keeps its keys in order and compares them in order, so the page must report
    // the same sequence as well.
    EXPECT_TRUE(wait_until([&] { return page_layout(*c.surface()) == dragged; }, 5000));
    EXPECT_EQ(store().load()->panels(), dragged);
}

// The demo executable, through the product's own start-up and its tray menu's Quit entry.
TEST(DemoExecutable, ScriptedSessionWritesItsPicturesAndQuitsCleanly) {
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());
    QProcess demo;
    // The program runs as a separate process, so its own start-up and shutdown are tested without
    // sharing this process's application object.
    demo.start(QStringLiteral(PELMORA_DEMO_EXECUTABLE), {QStringLiteral("--output"), output.path()});
    ASSERT_TRUE(demo.waitForFinished(120000));
    const QString report = QString::fromLocal8Bit(demo.readAllStandardOutput());
    // Checked apart from the exit code, which means nothing after a crash. The program's own
    // output is attached to explain a failure.
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit) << report.toStdString();
    EXPECT_EQ(demo.exitCode(), 0) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("Session complete"))) << report.toStdString();
    const QStringList pictures = QDir(output.path()).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    EXPECT_EQ(pictures.size(), 6) << pictures.join(QLatin1Char(' ')).toStdString();
    for (const QString& name : pictures) {
        // Loading each picture proves that it can be decoded, since an empty or broken file gives
        // a null image.
        const QImage image(QDir(output.path()).filePath(name));
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        EXPECT_GE(image.width(), 400) << name.toStdString();
    }
}

}  // namespace pelmora::test
