// The settings dialog: the private link, the placement and the message line.
#include "desktop_overlay/app/control_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/version/version.h"

namespace pelmora {
namespace {

// Builds the settings dialog and turns what the user enters into saved, live settings. The
// constructor lays out the widgets and wires the buttons. refresh() copies the controller's
// current layout into the spin boxes, and save() reads the fields back, has the policy normalise
// the link, stores the result and hands it to the controller. The dialog keeps no settings of its
// own: both methods ask the controller for them on each call. So refresh() must run before the
// dialog is shown again, or the boxes still hold the last entries.
QSpinBox* spin_box(QWidget* parent, int minimum, int maximum) {
    auto* box = new QSpinBox(parent);
    box->setRange(minimum, maximum);
    return box;
}

}  // namespace

// The controller is held by reference and must outlive the dialog. Nothing here calls it directly,
// only the button handlers do, because Controller creates this dialog inside its own constructor,
// before its surface and tray exist.
ControlPanel::ControlPanel(PanelController& controller, FeedPolicy policy)
    : controller_(controller), policy_(std::move(policy)) {
    setWindowTitle(QStringLiteral("Pelmora Overlay — Settings"));
    setMinimumWidth(480);

    auto* column = new QVBoxLayout(this);

    auto* title = new QLabel(QStringLiteral("Pelmora in-game overlay"), this);
    title->setStyleSheet(QStringLiteral("font-size:22px; font-weight:700; color:#ff8000"));
    column->addWidget(title);

    version_label_ = new QLabel(QStringLiteral("Version ") + QString::fromStdString(get_version()), this);
    version_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version_label_);

    // Reads policy_, not the parameter, which the initialiser list has already moved from.
    const QString host = QString::fromStdString(split_address(policy_.origin()).netloc);
    auto* help = new QLabel(
        QStringList{QStringLiteral("Paste your private link from ") + host + QStringLiteral("/setup-overlay."),
                    QStringLiteral("The overlay appears over windowed or borderless iRacing."),
                    QStringLiteral("Ctrl+Alt+O hides or shows it. Use the tray icon to quit."),
                    QStringLiteral("Pelmora Connector continues to provide the voices.")}
            .join(QLatin1Char('\n')),
        this);
    help->setWordWrap(true);
    column->addWidget(help);

    link_ = new QLineEdit(this);
    link_->setAccessibleName(QStringLiteral("Private overlay link"));
    // Masks only the display: text() still returns the real link, which save() relies on.
    link_->setEchoMode(QLineEdit::Password);
    link_->setPlaceholderText(QStringLiteral("Paste a private link; leave blank to keep the saved link"));
    column->addWidget(link_);

    auto* paste = new QPushButton(QStringLiteral("Paste private link"), this);
    connect(paste, &QPushButton::clicked, this, [this] { link_->setText(QApplication::clipboard()->text()); });
    column->addWidget(paste);

    auto* form = new QFormLayout;
    // QSpinBox clamps setValue to its range, so a layout with size 40 would appear as 50 after
    // refresh(), and the next save would store 50.
    size_box_ = spin_box(this, 50, 100);
    size_box_->setSuffix(QStringLiteral("%"));
    horizontal_ = spin_box(this, 0, 100);
    vertical_ = spin_box(this, 0, 100);
    form->addRow(QStringLiteral("Overlay size"), size_box_);
    form->addRow(QStringLiteral("Horizontal position (left → right)"), horizontal_);
    form->addRow(QStringLiteral("Vertical position (top → bottom)"), vertical_);
    column->addLayout(form);

    message_ = new QLabel(this);
    message_->setWordWrap(true);
    column->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    auto* save_button = new QPushButton(QStringLiteral("Save and show in iRacing"), this);
    auto* edit_button = new QPushButton(QStringLiteral("Edit panel layout…"), this);
    auto* forget_button = new QPushButton(QStringLiteral("Forget private link"), this);
    auto* close_button = new QPushButton(QStringLiteral("Close"), this);
    connect(save_button, &QPushButton::clicked, this, &ControlPanel::save);
    connect(edit_button, &QPushButton::clicked, this, [this] { controller_.edit_layout(); });
    connect(forget_button, &QPushButton::clicked, this, [this] { controller_.forget(); });
    // Closing only hides the dialog, so unsaved entries stay in the fields until the next
    // refresh().
    connect(close_button, &QPushButton::clicked, this, &QWidget::hide);
    for (QPushButton* button : {save_button, edit_button, forget_button, close_button}) buttons->addWidget(button);
    column->addLayout(buttons);

    // WORKAROUND(Qt): Enter in a field clicks a dialog's default button, and Qt makes the first button one:
    // Enter in the link field pasted the clipboard over the typed link. No button is a
    // default one, so Enter does nothing here.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
}

// Discards unsaved edits. The message line is left alone; Controller sets its startup error after
// this has run.
void ControlPanel::refresh() {
    const auto& current = controller_.current();
    const Layout layout = current ? current->layout() : Layout();
    size_box_->setValue(layout.size());
    horizontal_->setValue(layout.horizontal());
    vertical_->setValue(layout.vertical());
    link_->clear();
}

void ControlPanel::save() {
    try {
        // Refers to the controller's own optional, which use_settings replaces, so everything
        // needed from the old settings is gathered before that call.
        const auto& current = controller_.current();
        // An empty field keeps the saved link; the text is never trimmed.
        const std::string text = !link_->text().isEmpty() ? link_->text().toStdString()
                                 : current                ? current->url()
                                                          : std::string();
        // The dialog has no fields for the panels, so a save carries the current ones over; the
        // first save starts from widget_layout().
        const nlohmann::ordered_json panels = current ? current->panels() : widget_layout();
        const Settings settings(policy_.normalize(text),
                                Layout(size_box_->value(), horizontal_->value(), vertical_->value()), panels);
        const SettingsStore* store = controller_.store();
        // PanelController::store() returns null unless overridden. The throw lands in the
        // SystemError handler below and shows as SAVE_ERROR.
        if (store == nullptr) throw SystemError("No settings store.");
        // Stored before use: if this throws, the controller goes on with its old settings.
        store->save(settings);
        controller_.use_settings(settings);
    } catch (const InvalidValueError&) {
        message_->setText(qt_text(SAVE_ERROR));
        // Returning here skips the clear and hide below, so the typed link stays for another try.
        return;
    } catch (const UnavailableError& failure) {
        // Names what the system lacks; the saved file, if any, is as it was.
        message_->setText(QString::fromUtf8(failure.what()));
        return;
    } catch (const SystemError&) {
        message_->setText(qt_text(SAVE_ERROR));
        return;
    }
    // Empties the field so the link does not linger in the hidden dialog.
    link_->clear();
    hide();
}

}  // namespace pelmora
