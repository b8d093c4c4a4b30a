/*
 * Drives the settings dialog through its real widgets and checks its texts, its buttons and, above
 * all, what a save does. Each test builds a controller first and then a dialog that refers to it,
 * so the controller has to outlive the dialog. Outcomes are read from four places: the dialog's
 * own fields, message and visibility, the links recorded in the controller's used list, the
 * settings its store loads back, and the settings file under the data directory. A good save hides
 * the dialog and leaves the store and the used list in step, while a refused one changes neither.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "desktop_overlay/windows/win32.h"
#include "tests/app/controls/control_panel_fixture.h"

namespace pelmora::test {
using nlohmann::ordered_json;

TEST_F(Dialog, IsBuiltWithItsTextsFieldsAndButtonsInOrder) {
    ShowOnlyController controller;
    ControlPanel dialog(controller, POLICY);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Pelmora Overlay — Settings"));
    EXPECT_EQ(dialog.minimumWidth(), 480);
    // No parent and no modality make the dialog a top-level window of its own that does not block
    // the program's other windows.
    EXPECT_EQ(dialog.parent(), nullptr);
    EXPECT_FALSE(dialog.isModal());
    EXPECT_EQ(dialog.version_label()->text(), QStringLiteral("Version development (source)"));
    EXPECT_EQ(dialog.version_label()->textInteractionFlags(), Qt::TextSelectableByMouse);

    // Children come back in the order they were attached to the dialog, so the fixed indexes below
    // depend on the order in which it is built. Labels nested inside other widgets are left out of
    // the list.
    const auto labels = dialog.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // Stops the test here when labels are missing, since indexing past the end of the list would
    // crash.
    ASSERT_GE(labels.size(), 4);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("Pelmora in-game overlay"));
    EXPECT_EQ(labels[0]->styleSheet(), QStringLiteral("font-size:22px; font-weight:700; color:#ff8000"));
    // The host is cut from the build's feed origin, so the expected text holds for a build with
    // any other origin as well.
    const QString host = QString::fromStdString(split_address(FEED_ORIGIN).netloc);
    EXPECT_EQ(labels[2]->text(), QStringLiteral("Paste your private link from ") + host +
                                     QStringLiteral("/setup-overlay.\nThe overlay appears over windowed or "
                                                    "borderless iRacing.\nCtrl+Alt+O hides or shows it. Use the "
                                                    "tray icon to quit.\nPelmora Connector continues to provide "
                                                    "the voices."));
    EXPECT_TRUE(labels[2]->wordWrap());

    // The link carries the private key, so the field masks what is typed or pasted.
    EXPECT_EQ(dialog.link()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.link()->accessibleName(), QStringLiteral("Private overlay link"));
    EXPECT_EQ(dialog.link()->placeholderText(),
              QStringLiteral("Paste a private link; leave blank to keep the saved link"));

    EXPECT_EQ(dialog.size_box()->minimum(), 50);
    EXPECT_EQ(dialog.size_box()->maximum(), 100);
    EXPECT_EQ(dialog.size_box()->suffix(), QStringLiteral("%"));
    // Both positions are shares of the free space from 0 to 100 and carry no percent sign, unlike
    // the size.
    for (QSpinBox* box : {dialog.horizontal(), dialog.vertical()}) {
        EXPECT_EQ(box->minimum(), 0);
        EXPECT_EQ(box->maximum(), 100);
        EXPECT_EQ(box->suffix(), QString());
    }
    auto* form = dialog.findChild<QFormLayout*>();
    ASSERT_NE(form, nullptr);
    const QStringList rows = {QStringLiteral("Overlay size"), QStringLiteral("Horizontal position (left → right)"),
                              QStringLiteral("Vertical position (top → bottom)")};
    for (int row = 0; row < 3; ++row) {
        // The cast gives null when the row's label is some other kind of widget, and the check
        // after it ends the test before the pointer is used.
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), rows[row]);
    }
    // Ties the visible labels to the accessors: a spin box placed in the wrong row would show the
    // user the wrong name while every range check above still passed.
    EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget(), dialog.size_box());
    EXPECT_EQ(form->itemAt(2, QFormLayout::FieldRole)->widget(), dialog.vertical());

    EXPECT_TRUE(dialog.message()->text().isEmpty());
    EXPECT_TRUE(dialog.message()->wordWrap());

    // Buttons in reading order, the four of the bottom row left to right.
    QStringList texts;
    auto buttons = dialog.findChildren<QPushButton*>();
    // Positions are settled only once the window has been shown and its layout has run. Sorting
    // before this would compare coordinates that mean nothing yet.
    dialog.show();
    QApplication::processEvents();
    // Sorts by height first and from left to right within a row. The paste button has a smaller y
    // than the rest and comes first, and the four that share a y are told apart by x. The
    // coordinates are relative to the parent widget, so the comparison needs buttons with a common
    // parent.
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x(); });
    for (auto* b : buttons) texts << b->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Paste private link"), QStringLiteral("Save and show in iRacing"),
                                  QStringLiteral("Edit panel layout…"), QStringLiteral("Forget private link"),
                                  QStringLiteral("Close")}));
}

// A refresh overwrites unsaved edits in the spin boxes and the link field with the controller's
// current state, but leaves the message alone, so an error can stay readable across it.
TEST_F(Dialog, RefreshShowsThePlacementInUseAndEmptiesTheLink) {
    ShowOnlyController controller;
    ControlPanel dialog(controller, POLICY);
    dialog.size_box()->setValue(60);
    dialog.link()->setText(QStringLiteral("typed"));
    dialog.message()->setText(QStringLiteral("kept"));
    dialog.refresh();
    // The controller has been given no settings, so the default placement appears: size 100 and
    // both positions 50. The 60 set above is discarded.
    EXPECT_EQ(dialog.size_box()->value(), 100);
    EXPECT_EQ(dialog.horizontal()->value(), 50);
    EXPECT_EQ(dialog.vertical()->value(), 50);
    EXPECT_TRUE(dialog.link()->text().isEmpty());
    EXPECT_EQ(dialog.message()->text(), QStringLiteral("kept"));

    // Layout takes size, horizontal and vertical in that order. The values 0 and 100 are the two
    // ends of the position range, and three different numbers would expose swapped fields.
    controller.current_ = Settings(normal_link(), Layout(70, 0, 100));
    dialog.refresh();
    EXPECT_EQ(dialog.size_box()->value(), 70);
    EXPECT_EQ(dialog.horizontal()->value(), 0);
    EXPECT_EQ(dialog.vertical()->value(), 100);
}

TEST_F(Dialog, ButtonsReachTheController) {
    ShowOnlyController controller;
    ControlPanel dialog(controller, POLICY);
    dialog.show();
    button(dialog, QStringLiteral("Edit panel layout…"))->click();
    button(dialog, QStringLiteral("Forget private link"))->click();
    // Exactly one call each: a button connected twice would count 2, and a button wired to its
    // neighbour's action would leave one counter at 0.
    EXPECT_EQ(controller.edits, 1);
    EXPECT_EQ(controller.forgets, 1);
    button(dialog, QStringLiteral("Close"))->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(Dialog, PasteReplacesTheFieldWithTheClipboardUntrimmed) {
    ShowOnlyController controller;
    ControlPanel dialog(controller, POLICY);
    dialog.link()->setText(QStringLiteral("old"));
    // The blanks on both sides must survive the paste. Judging the text is left to the save, which
    // refuses a link with a trailing blank.
    QApplication::clipboard()->setText(QStringLiteral(" padded link "));
    button(dialog, QStringLiteral("Paste private link"))->click();
    EXPECT_EQ(dialog.link()->text(), QStringLiteral(" padded link "));
    // An empty clipboard empties the field too, so the earlier link does not stay behind as if it
    // had just been pasted.
    QApplication::clipboard()->clear();
    button(dialog, QStringLiteral("Paste private link"))->click();
    EXPECT_TRUE(dialog.link()->text().isEmpty());
}

TEST_F(Dialog, EnterNeverReplacesTheTypedLinkAndDoesNothingElse) {
    SavingController controller(data);
    ControlPanel dialog(controller, POLICY);
    dialog.show();
    QApplication::processEvents();
    // Push buttons in a Qt dialog become auto-default unless told otherwise, and Enter in a field
    // then clicks one of them. If that were the paste button, the clipboard would replace the
    // typed link, so every button has to give up both roles.
    for (auto* b : dialog.findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
    }

    // The clipboard holds something other than the link, so an unwanted paste is sure to show in
    // the field.
    QApplication::clipboard()->setText(QStringLiteral("clipboard text"));
    const QString typed = QString::fromStdString(link());
    // The link is typed key by key into the focused field, as a user would enter it, and is
    // checked before Enter is tried.
    dialog.link()->setFocus();
    QTest::keyClicks(dialog.link(), typed);
    ASSERT_EQ(dialog.link()->text(), typed);
    // Return and the keypad's Enter are separate keys in Qt, so both are sent to a text field and
    // to spin boxes. That makes six key presses, none of which may reach a button.
    for (QWidget* field : std::initializer_list<QWidget*>{dialog.link(), dialog.size_box(), dialog.horizontal()}) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(field, key);
    }
    EXPECT_EQ(dialog.link()->text().toStdString(), typed.toStdString());
    // Enter saves nothing either: only the save button does.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(controller.used.empty());
    EXPECT_FALSE(std::filesystem::exists(data / "settings.dpapi"));
    EXPECT_TRUE(dialog.message()->text().isEmpty());
    QApplication::clipboard()->clear();
}

TEST_F(Dialog, SavingANewLinkStoresAppliesAndHides) {
    SavingController controller(data);
    ControlPanel dialog(controller, POLICY);
    dialog.show();
    // Normalising keeps the units pair and drops the theme pair, so the stored and the applied
    // link are both compared with normal_link of units=metric alone.
    dialog.link()->setText(QString::fromStdString(link("units=metric&theme=dark")));
    dialog.size_box()->setValue(80);
    dialog.horizontal()->setValue(33);
    dialog.vertical()->setValue(67);
    dialog.save();
    EXPECT_FALSE(dialog.isVisible());
    // The private link does not linger in the hidden dialog.
    EXPECT_TRUE(dialog.link()->text().isEmpty());
    // The whole list is compared, so the link must be applied exactly once and in its normalised
    // form.
    ASSERT_EQ(controller.used, std::vector<std::string>{normal_link("units=metric")});
    // Reads the settings back through the store instead of trusting the dialog's fields, which
    // proves that they were written.
    const auto stored = controller.store_.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->url(), normal_link("units=metric"));
    EXPECT_EQ(stored->layout(), Layout(80, 33, 67));
    // No settings existed before, so there were no panels to carry over and the default
    // arrangement is stored.
    EXPECT_EQ(stored->panels(), widget_layout());
}

// The dialog names and admits the origin of the policy it is handed, whatever the build's.
TEST_F(Dialog, JudgesLinksByThePolicyItIsHanded) {
    const FeedPolicy other("https://overlay.other.example");
    // With equal origins the rest of the test would pass even if the dialog ignored the policy it
    // was handed, so this is a precondition.
    ASSERT_NE(other.origin(), std::string(FEED_ORIGIN));
    SavingController controller(data, other);
    ControlPanel dialog(controller, other);
    const auto labels = dialog.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_GE(labels.size(), 3);
    EXPECT_TRUE(labels[2]->text().startsWith(QStringLiteral("Paste your private link from overlay.other.example/")))
        << labels[2]->text().toStdString();

    dialog.show();
    dialog.link()->setText(QString::fromStdString(link()));  // the build's origin
    dialog.save();
    // The link is well formed and would be accepted under the build's policy. Only its origin
    // makes it fail here.
    EXPECT_EQ(dialog.message()->text(), QString::fromUtf8(SAVE_ERROR.data(), qsizetype(SAVE_ERROR.size())));
    EXPECT_TRUE(controller.used.empty());
    EXPECT_FALSE(controller.store_.load());

    // The same dialog is used again after the refusal, which shows that a failed save does not
    // block a later good one.
    dialog.link()->setText(QStringLiteral("https://overlay.other.example/sim-overlay#key=") +
                           QString::fromStdString(KEY));
    dialog.save();
    // The typed link had no query, so both pairs in front of the key were added by normalising.
    const std::string normal = "https://overlay.other.example/sim-overlay?preset=broadcast&transparent=1#key=" + KEY;
    EXPECT_EQ(controller.used, std::vector<std::string>{normal});
    ASSERT_TRUE(controller.store_.load());
    EXPECT_EQ(controller.store_.load()->url(), normal);
}

TEST_F(Dialog, EmptyFieldKeepsTheSavedLinkAndPanels) {
    SavingController controller(data);
    // Set before the dialog is built, so the saved link, placement and panels are there from the
    // start.
    controller.current_ = Settings(normal_link("units=imperial"), Layout(), PANELS);
    ControlPanel dialog(controller, POLICY);
    dialog.show();
    // Loads 100, 50 and 50 into the spin boxes and leaves the link field empty. Only the vertical
    // value is then changed, so the stored layout must be 100, 50, 0.
    dialog.refresh();
    dialog.vertical()->setValue(0);
    dialog.save();
    EXPECT_FALSE(dialog.isVisible());
    const auto stored = controller.store_.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->url(), normal_link("units=imperial"));
    EXPECT_EQ(stored->layout(), Layout(100, 50, 0));
    EXPECT_EQ(stored->panels(), PANELS);
    // The saved link is applied again although nobody typed it, because the placement may have
    // changed.
    EXPECT_EQ(controller.used.size(), 1u);
}

// Panels belong to the user's arrangement and not to the link, so replacing the link must not
// reset them to the default.
TEST_F(Dialog, NewLinkCarriesTheSavedPanelsOver) {
    SavingController controller(data);
    controller.current_ = Settings(normal_link("units=imperial"), Layout(), PANELS);
    ControlPanel dialog(controller, POLICY);
    dialog.link()->setText(QString::fromStdString(link("opacity=50")));
    dialog.save();
    EXPECT_EQ(controller.store_.load()->panels(), PANELS);
    EXPECT_EQ(controller.store_.load()->url(), normal_link("opacity=50"));
}

TEST_F(Dialog, RefusedSavesShowOneMessageAndKeepEverything) {
    // Each case has the text typed, whether settings were saved before, and whether encryption is
    // made to fail. The name appears only in failure output.
    struct Case {
        const char* name;
        QString text;
        bool with_settings;
        bool protection_fails;
    };
    // The first case has nothing to fall back on, the next two have a bad text that the saved link
    // must not silently replace, and the last has a good link, so only the encryption step can
    // refuse it.
    const Case cases[] = {
        {"empty without settings", QString(), false, false},
        {"trailing blank", QString::fromStdString(link() + " "), true, false},
        {"demo link", QString::fromStdString(link("demo=1")), true, false},
        {"protection refused", QString::fromStdString(link()), true, true},
    };
    for (const Case& c : cases) {
        // A fresh controller and dialog for each case, so no message or recorded link from one
        // case can satisfy or spoil the next.
        SavingController controller(data);
        if (c.with_settings) controller.current_ = Settings(normal_link(), Layout(60, 60, 60));
        ControlPanel dialog(controller, POLICY);
        dialog.show();
        dialog.link()->setText(c.text);
        if (c.protection_fails) standin.fail("CryptProtectData", 5);
        dialog.save();
        EXPECT_EQ(dialog.message()->text(), QString::fromUtf8(SAVE_ERROR.data())) << c.name;
        EXPECT_TRUE(dialog.isVisible()) << c.name;
        // The rejected text stays in the field, blank included, so the user can correct it without
        // pasting it again.
        EXPECT_EQ(dialog.link()->text(), c.text) << c.name;
        // A link must not be applied unless it was stored first. Otherwise the overlay would run
        // on settings that are gone after a restart.
        EXPECT_TRUE(controller.used.empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(data / "settings.dpapi")) << c.name;
    }
}

// The link is the same good one used above, so the refusal comes from the controller and not from
// the text.
TEST_F(Dialog, SaveWithoutAStoreIsRefusedNotACrash) {
    ShowOnlyController controller;
    ControlPanel dialog(controller, POLICY);
    dialog.link()->setText(QString::fromStdString(link()));
    dialog.save();
    EXPECT_EQ(dialog.message()->text(), QString::fromUtf8(SAVE_ERROR.data()));
}

}  // namespace pelmora::test
