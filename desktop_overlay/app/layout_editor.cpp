// The layout editor: the feed's panels arranged in the sample preview and locked in.
#include "desktop_overlay/app/layout_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include <algorithm>
#include <cmath>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/overlay_window.h"

namespace pelmora {
namespace {}  // namespace

// Each side is cut on its own, so the shape may change: 1366 × 728 available gives min(1100, 1229)
// by min(780, 655), that is 1100 × 655.
QSize layout_editor_size(const QSize& available) {
    const auto cut = [](int limit, int extent) { return std::min(limit, static_cast<int>(std::floor(0.9 * extent))); };
    return {cut(1100, available.width()), cut(780, available.height())};
}

LayoutEditor::LayoutEditor(EditorHost& host, FeedPolicy policy) : QDialog(&host.panel()), controller_(host) {
    setWindowTitle(QStringLiteral("Pelmora — Edit panel layout"));
    setModal(true);
    resize(1100, 780);
    // A dialog without a screen keeps the full size set above.
    if (QScreen* display = screen()) resize(layout_editor_size(display->availableGeometry().size()));

    auto* column = new QVBoxLayout(this);
    auto* description =
        new QLabel(QStringLiteral("Sample preview · Drag a panel by its label; use its resize handle to scale it.\n"
                                  "Panels snap to a grid. Save & lock restores the click-through driving view."),
                   this);
    description->setWordWrap(true);
    column->addWidget(description);

    // Made without a parent; adding it to the column gives it to the dialog, which deletes it with
    // its other children. The stretch of 1 lets the preview take the spare height.
    view_ = new OverlayWindow(std::move(policy), /*preview=*/true);
    column->addWidget(view_, 1);

    message_ = new QLabel(QStringLiteral("Loading layout preview…"), this);
    message_->setWordWrap(true);
    column->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    reset_button_ = new QPushButton(QStringLiteral("Reset layout"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // "&&" shows one ampersand; a single one would mark a keyboard shortcut.
    save_button_ = new QPushButton(QStringLiteral("Save && lock"), this);
    // Both stay off until ready(true), so no script is sent to a page that has no layout yet.
    reset_button_->setEnabled(false);
    save_button_->setEnabled(false);
    buttons->addWidget(reset_button_);
    buttons->addWidget(cancel);
    buttons->addWidget(save_button_);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(reset_button_, &QPushButton::clicked, this, &LayoutEditor::reset_layout);
    connect(save_button_, &QPushButton::clicked, this, &LayoutEditor::save_layout);
    // WORKAROUND(Qt): The page hands back the keys it does not use, Enter among them, and a dialog clicks its
    // default button on Enter: "Reset layout" undid a drag. No button is a default one.
    for (QPushButton* button : {reset_button_, cancel, save_button_}) button->setAutoDefault(false);

    // The label is shared: health texts, the hint from ready() and the save error overwrite one
    // another, and the latest one shows.
    connect(view_, &OverlayWindow::healthChanged, message_, &QLabel::setText);
    connect(view_, &OverlayWindow::layoutReady, this, &LayoutEditor::ready);
    // Accepting and rejecting both end in finished, so the view is disposed of whichever way the
    // dialog closes.
    connect(this, &QDialog::finished, this, &LayoutEditor::dispose);

    // The controller must have settings in use when the editor is built. Loading comes last, once
    // the signals are connected, so that no early health or ready report is missed.
    const Settings& current = *controller_.current();
    view_->load_preview(current.url(), current.panels());
}

// Follows the page both ways: when the layout becomes unavailable again the buttons go off, and
// the label keeps the health text that says more than the hint would. A report that arrives after
// dispose() is dropped.
void LayoutEditor::ready(bool available) {
    if (closed_) return;
    reset_button_->setEnabled(available);
    save_button_->setEnabled(available);
    if (available) message_->setText(qt_text(LAYOUT_EDIT_HINT));
}

// Only the page in the preview is reset; the store and the settings in use change no sooner than a
// save. Without a page the click does nothing.
void LayoutEditor::reset_layout() {
    if (view_->browser_page() != nullptr) view_->browser_page()->runJavaScript(qt_text(RESET_SCRIPT));
}

// First half of a save: it asks the page for its layout and returns at once, and layout_read()
// finishes when the answer comes. The buttons go off first, so a second click cannot start another
// save meanwhile.
void LayoutEditor::save_layout() {
    save_button_->setEnabled(false);
    reset_button_->setEnabled(false);
    QWebEnginePage* page = view_->browser_page();
    if (page == nullptr) return;
    // The answer may come after the dialog is gone; a guarded pointer notices.
    QPointer<LayoutEditor> self(this);
    page->runJavaScript(qt_text(READ_LAYOUT_SCRIPT), [self](const QVariant& answer) {
        if (self) self->layout_read(answer);
    });
}

// Second half of a save. Every failure throws into the one handler below, so the dialog either
// closes with the layout stored or stays open with the arrangement still in the page.
void LayoutEditor::layout_read(const QVariant& answer) {
    if (closed_) return;
    try {
        // A page without the layout object makes JSON.stringify return undefined, which arrives as
        // something other than a string. A getLayout() that returns null arrives as the text
        // "null" instead and is caught after parsing.
        if (answer.typeId() != QMetaType::QString) throw TypeError("Layout is unavailable");
        const auto parsed = nlohmann::ordered_json::parse(answer.toString().toStdString());
        const auto& current = controller_.current();
        if (parsed.is_null() || !current) throw InvalidValueError("Layout is unavailable");
        // Only the panels come from the page; the link and the layout value are carried over from
        // the settings in use.
        const Settings settings(current->url(), current->layout(), widget_layout(parsed));
        const SettingsStore* store = controller_.store();
        if (store == nullptr) throw SystemError("No settings store.");
        // Stored first, adopted second: if the store throws, the controller still runs on the old
        // settings, as the error text promises.
        store->save(settings);
        controller_.use_settings(settings);
    } catch (const std::exception&) {
        // nlohmann's parse errors, the invalid document, a failed store: one message.
        message_->setText(qt_text(LAYOUT_SAVE_ERROR));
        // Lets the user try again without losing the drags.
        save_button_->setEnabled(true);
        reset_button_->setEnabled(true);
        return;
    }
    // accept() emits finished, so dispose() has already run when the settings dialog is hidden as
    // well.
    accept();
    controller_.panel().hide();
}

// Runs its work once, however often it is called. The flag is set before the view is disposed of,
// so that a layoutReady emitted on the way out finds the editor closed.
void LayoutEditor::dispose(int) {
    if (closed_) return;
    closed_ = true;
    view_->dispose();
}

}  // namespace pelmora
