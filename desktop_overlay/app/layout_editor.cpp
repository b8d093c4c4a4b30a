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

#include "desktop_overlay/app/overlay_page.h"
#include "desktop_overlay/app/overlay_window.h"
#include "desktop_overlay/app/qt_text.h"
#include "desktop_overlay/failures.h"

namespace pelmora {
namespace {


}  // namespace

QSize layout_editor_size(const QSize& available) {
    const auto cut = [](int limit, int extent) { return std::min(limit, static_cast<int>(std::floor(0.9 * extent))); };
    return {cut(1100, available.width()), cut(780, available.height())};
}

LayoutEditor::LayoutEditor(EditorHost& host) : QDialog(&host.panel()), controller(host) {
    setWindowTitle(QStringLiteral("Pelmora — Edit panel layout"));
    setModal(true);
    resize(1100, 780);
    if (QScreen* display = screen()) resize(layout_editor_size(display->availableGeometry().size()));

    auto* column = new QVBoxLayout(this);
    auto* description =
        new QLabel(QStringLiteral("Sample preview · Drag a panel by its label; use its resize handle to scale it.\n"
                                  "Panels snap to a grid. Save & lock restores the click-through driving view."),
                   this);
    description->setWordWrap(true);
    column->addWidget(description);

    view = new OverlayWindow(FeedPolicy(), /*preview=*/true);
    column->addWidget(view, 1);

    message = new QLabel(QStringLiteral("Loading layout preview…"), this);
    message->setWordWrap(true);
    column->addWidget(message);

    auto* buttons = new QHBoxLayout;
    reset_button = new QPushButton(QStringLiteral("Reset layout"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // "&&" shows one ampersand; a single one would mark a keyboard shortcut.
    save_button = new QPushButton(QStringLiteral("Save && lock"), this);
    reset_button->setEnabled(false);
    save_button->setEnabled(false);
    buttons->addWidget(reset_button);
    buttons->addWidget(cancel);
    buttons->addWidget(save_button);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(reset_button, &QPushButton::clicked, this, &LayoutEditor::reset_layout);
    connect(save_button, &QPushButton::clicked, this, &LayoutEditor::save_layout);
    // The page hands back the keys it does not use, Enter among them, and a dialog clicks its
    // default button on Enter: "Reset layout" undid a drag. No button is a default one.
    for (QPushButton* button : {reset_button, cancel, save_button}) button->setAutoDefault(false);

    connect(view, &OverlayWindow::healthChanged, message, &QLabel::setText);
    connect(view, &OverlayWindow::layoutReady, this, &LayoutEditor::ready);
    connect(this, &QDialog::finished, this, &LayoutEditor::dispose);

    const Settings& current = *controller.current();
    view->load_preview(current.url(), current.panels());
}

void LayoutEditor::ready(bool available) {
    if (closed) return;
    reset_button->setEnabled(available);
    save_button->setEnabled(available);
    if (available) message->setText(qt_text(LAYOUT_EDIT_HINT));
}

void LayoutEditor::reset_layout() {
    if (view->browser_page() != nullptr) view->browser_page()->runJavaScript(qt_text(RESET_SCRIPT));
}

void LayoutEditor::save_layout() {
    save_button->setEnabled(false);
    reset_button->setEnabled(false);
    QWebEnginePage* page = view->browser_page();
    if (page == nullptr) return;
    // The answer may come after the dialog is gone; a guarded pointer notices.
    QPointer<LayoutEditor> self(this);
    page->runJavaScript(qt_text(READ_LAYOUT_SCRIPT), [self](const QVariant& answer) {
        if (self) self->layout_read(answer);
    });
}

void LayoutEditor::layout_read(const QVariant& answer) {
    if (closed) return;
    try {
        if (answer.typeId() != QMetaType::QString) throw TypeError("Layout is unavailable");
        const auto parsed = nlohmann::ordered_json::parse(answer.toString().toStdString());
        const auto& current = controller.current();
        if (parsed.is_null() || !current) throw InvalidValueError("Layout is unavailable");
        const Settings settings(current->url(), current->layout(), widget_layout(parsed));
        const SettingsStore* store = controller.store();
        if (store == nullptr) throw SystemError("No settings store.");
        store->save(settings);
        controller.use_settings(settings);
    } catch (const std::exception&) {
        // nlohmann's parse errors, the invalid document, a failed store: one message.
        message->setText(qt_text(LAYOUT_SAVE_ERROR));
        save_button->setEnabled(true);
        reset_button->setEnabled(true);
        return;
    }
    accept();
    controller.panel().hide();
}

void LayoutEditor::dispose(int) {
    if (closed) return;
    closed = true;
    view->dispose();
}

}  // namespace pelmora
