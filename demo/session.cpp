/*
 * Plays a fixed user session against the real controller and saves a picture at each stage. The
 * constructor only queues run(), which calls script() from the event loop. Each step acts through
 * the widgets a user would touch, then waits until an observable condition holds, and a condition
 * that fails or times out throws StepFailed. run() turns that into exit status 1, or ends a
 * complete session through the tray menu. The steps build on each other: later ones need the link,
 * the placement and the windows that earlier ones left behind.
 */
#include "demo/session.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "demo/host.h"
#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/layout_editor.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/overlay_window.h"

namespace pelmora::demo {
namespace {

constexpr int STEP_TIMEOUT_MS = 20000;
const QString READ_LAYOUT = QStringLiteral("JSON.stringify(window.PelmoraOverlayLayout.getLayout())");

// The one exception type that run() catches, so a step that did not happen is told apart from
// other errors.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string& what) {
    if (!condition) throw StepFailed(what);
}

// Searches all nested children and compares the whole text, so a renamed label, or three dots in
// place of the single ellipsis character, fails the step.
QPushButton& button(QWidget& dialog, const QString& text) {
    for (QPushButton* candidate : dialog.findChildren<QPushButton*>()) {
        if (candidate->text() == text) return *candidate;
    }
    throw StepFailed("no button \"" + text.toStdString() + "\"");
}

std::string box_text(const PixelBox& box) {
    std::ostringstream out;
    out << "(" << box.x << ", " << box.y << ") " << box.width << "x" << box.height;
    return out.str();
}

// Gives a null value when the page returns no string, and a discarded one when the text is not
// valid JSON, since parsing is told not to throw. Callers that poll test is_object() first, so a
// page that is still loading counts as not ready.
nlohmann::json page_layout(OverlayWindow& surface) {
    const QVariant answer = run_script(surface.browser_page(), READ_LAYOUT);
    if (!answer.canConvert<QString>()) return nullptr;
    return nlohmann::json::parse(answer.toString().toStdString(), nullptr, false);
}

}  // namespace

ScriptedSession::ScriptedSession(std::unique_ptr<DemoHost> host, QApplication& app, QString output, int picture_width)
    : host_(std::move(host)), app_(app), output_(std::move(output)), picture_width_(picture_width) {
    host_->start_sample_data();
    // Runs once the event loop is turning. Ending the loop with exit() has no effect before that,
    // and the constructor must return to the start-up code first.
    QTimer::singleShot(0, this, &ScriptedSession::run);
}

ScriptedSession::~ScriptedSession() = default;

void ScriptedSession::run() {
    try {
        script();
    } catch (const StepFailed& failure) {
        std::printf("FAILED: %s\n", failure.what());
        std::fflush(stdout);
        QCoreApplication::exit(1);
        return;
    }
    std::printf("Session complete: pictures in %s\n", qPrintable(QDir(output_).absolutePath()));
    std::fflush(stdout);
    // Ends as a user does: the tray menu's last entry.
    const QList<QAction*> entries = host_->controller()->menu()->actions();
    // The entry is found by position, so an entry added after it would be triggered in its place.
    entries.last()->trigger();
}

void ScriptedSession::picture(const QImage& image, const QString& name, const std::string& what) {
    require(!image.isNull(), "no image for " + name.toStdString());
    QImage out = image;
    // Pictures are only ever made smaller: with a limit of 1280, a 2560x1440 image becomes
    // 1280x720 and an 800 wide one stays as it is.
    if (picture_width_ > 0 && out.width() > picture_width_) {
        out = out.scaledToWidth(picture_width_, Qt::SmoothTransformation);
    }
    const QString path = QDir(output_).filePath(name);
    require(out.save(path, "PNG"), "cannot write " + path.toStdString());
    std::printf("%-34s %s\n", qPrintable(name), what.c_str());
    std::fflush(stdout);
}

void ScriptedSession::script() {
    require(QDir().mkpath(output_), "cannot make the output folder");
    DemoHost& host = *host_;
    Controller& controller = host.start(app_);
    ControlPanel& panel = controller.panel();
    require(panel.isVisible(), "the settings dialog did not open at first start");

    // 1. The private link pasted into the settings dialog (the field never shows it).
    QApplication::clipboard()->setText(QString::fromStdString(host.private_link()));
    button(panel, QStringLiteral("Paste private link")).click();
    // click() runs its handlers before it returns, so the field can be checked at once.
    require(!panel.link()->text().isEmpty(), "the pasted link did not reach the link field");
    settle(200);
    picture(panel.grab().toImage(), QStringLiteral("01-settings-pasted-link.png"),
            "settings dialog with the pasted private link");

    // 2 and 3. Two placements, each saved in the dialog and then seen over the simulator.
    struct Placement {
        int size, horizontal, vertical;
        QString name;
    };
    // The two placements differ in all three values, so the second save has to both move and
    // resize the overlay.
    for (const Placement& p : {Placement{70, 50, 100, QStringLiteral("02-overlay-bottom-centre.png")},
                               Placement{50, 100, 0, QStringLiteral("03-overlay-top-right.png")}}) {
        // The dialog is still open from first start in the first pass; saving closed it, so the
        // second pass opens it again.
        if (!panel.isVisible()) controller.settings();  // opening clears the link field
        panel.size_box()->setValue(p.size);
        panel.horizontal()->setValue(p.horizontal);
        panel.vertical()->setValue(p.vertical);
        // An empty field is accepted once settings are in use, which is the case in the second
        // pass.
        if (panel.link()->text().isEmpty() && !controller.current()) throw StepFailed("no link to save");
        button(panel, QStringLiteral("Save and show in iRacing")).click();
        require(!panel.isVisible(),
                "saving did not close the settings dialog: " + panel.message()->text().toStdString());
        // The dialog had the focus until now, and the overlay is expected only once the simulator
        // is in front.
        host.focus_simulator();
        // In the second pass the surface may still stand at the first placement, so being visible
        // is not enough: its box must equal the expected one.
        require(
            wait_until(
                [&] { return controller.surface()->isVisible() && host.overlay_geometry() == host.expected_overlay(); },
                STEP_TIMEOUT_MS),
            "the overlay did not appear over the simulator");
        settle(800);  // a few frames of live data
        picture(host.compose(/*outline=*/true), p.name,
                "size " + std::to_string(p.size) + ", horizontal " + std::to_string(p.horizontal) + ", vertical " +
                    std::to_string(p.vertical) + ": simulator client " + box_text(host.simulator_client()) +
                    ", overlay " + box_text(host.overlay_geometry()));
    }

    // 4. The simulator window moved and resized: the overlay follows on the next ticks.
    host.simulator().setGeometry(140, 90, 1120, 630);
    require(wait_until(
                [&] { return host.overlay_geometry() == host.expected_overlay() && controller.surface()->isVisible(); },
                STEP_TIMEOUT_MS),
            "the overlay did not follow the simulator window");
    settle(300);
    picture(host.compose(/*outline=*/true), QStringLiteral("04-overlay-after-simulator-moved.png"),
            "simulator moved: client " + box_text(host.simulator_client()) + ", overlay " +
                box_text(host.overlay_geometry()));

    // 5. The layout editor with a panel dragged by its label.
    controller.settings();
    button(panel, QStringLiteral("Edit panel layout…")).click();
    LayoutEditor* editor = controller.editor();
    require(editor != nullptr && editor->isVisible(), "the layout editor did not open");
    // The enabled save button is the sign that the preview has its layout; reading the page
    // earlier could give no usable starting point.
    require(wait_until([&] { return editor->save_button()->isEnabled(); }, STEP_TIMEOUT_MS),
            "the preview did not take the panel layout");
    const nlohmann::json before = page_layout(*editor->view());
    // The offset moves the panel 330 pixels left and 260 down.
    require(drag_panel(*editor->view(), QStringLiteral("coach"), QPoint(-330, 260)), "no coach panel in the preview");
    nlohmann::json dragged;
    // Each poll stores the latest answer, so after success dragged holds the moved arrangement,
    // which step 6 compares with the live page. JSON values are compared, not text, so the order
    // of keys does not matter.
    require(wait_until(
                [&] {
                    dragged = page_layout(*editor->view());
                    return dragged.is_object() && dragged != before;
                },
                5000),
            "dragging the coach panel changed nothing");
    settle(500);
    picture(editor->grab().toImage(), QStringLiteral("05-layout-editor-panel-dragged.png"),
            "layout editor, coach panel dragged to " + dragged["widgets"]["coach"].dump());

    // 6. Save & lock: the live page reloads with the new arrangement.
    const int loads = host.server().requests_for(QStringLiteral("/sim-overlay")).size();
    editor->save_button()->click();
    require(wait_until([&] { return editor->closed() && !panel.isVisible(); }, STEP_TIMEOUT_MS),
            "Save & lock did not close the editor: " + editor->message()->text().toStdString());
    host.focus_simulator();
    // All three must hold in the same poll: the page was requested again, the surface is visible,
    // and its layout equals the one left by the drag. A page still loading gives no equal layout,
    // so the wait goes on.
    require(wait_until(
                [&] {
                    return host.server().requests_for(QStringLiteral("/sim-overlay")).size() > loads &&
                           controller.surface()->isVisible() && page_layout(*controller.surface()) == dragged;
                },
                STEP_TIMEOUT_MS),
            "the live overlay did not come back with the saved arrangement");
    settle(800);
    picture(host.compose(/*outline=*/true), QStringLiteral("06-live-overlay-after-save-and-lock.png"),
            "live overlay after Save & lock, coach panel at " + dragged["widgets"]["coach"].dump());
}

}  // namespace pelmora::demo
