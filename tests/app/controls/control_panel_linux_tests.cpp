// The settings dialog with the protection of a Linux desktop, which seals the settings with a
// key from the desktop's secret store.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>

#include "desktop_overlay/app/native.h"
#include "desktop_overlay/keyring/keyring.h"
#include "tests/app/controls/control_panel_fixture.h"

namespace pelmora::test {
namespace {

// No session bus at all for the scope's life, and none that D-Bus could start: the address
// leads nowhere.
class NoSessionBus {
public:
    explicit NoSessionBus(const std::filesystem::path& nowhere)
        : before_(qgetenv(NAME)), was_set_(qEnvironmentVariableIsSet(NAME)) {
        qputenv(NAME, "unix:path=" + QFile::encodeName(QString::fromStdString(nowhere.string())));
    }
    ~NoSessionBus() {
        if (was_set_) {
            qputenv(NAME, before_);
        } else {
            qunsetenv(NAME);
        }
    }

private:
    static constexpr const char* NAME = "DBUS_SESSION_BUS_ADDRESS";
    QByteArray before_;
    bool was_set_;
};

}  // namespace

TEST_F(Dialog, ASaveThatNoKeyringAnswersSaysWhatIsMissingAndKeepsTheFile) {
    const NoSessionBus no_bus(root / "no-bus");
    std::filesystem::create_directories(data);
    const auto earlier = bytes_of("the sealed settings of an earlier save");
    write_bytes(data / "settings.dpapi", earlier);
    SavingController controller(data, native::protection());
    controller.current_ = Settings(normal_link(), Layout(60, 60, 60));
    ControlPanel dialog(controller, POLICY);
    dialog.show();
    const QString typed = QString::fromStdString(link("units=metric"));
    dialog.link()->setText(typed);
    dialog.save();

    EXPECT_EQ(dialog.message()->text().toStdString(), keyring::NO_KEYRING_SAVE_MESSAGE);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.link()->text(), typed);
    EXPECT_TRUE(controller.used.empty());
    EXPECT_EQ(file_bytes(data / "settings.dpapi"), earlier);
    EXPECT_EQ(temporaries(data), std::vector<std::string>{});
}

}  // namespace pelmora::test
