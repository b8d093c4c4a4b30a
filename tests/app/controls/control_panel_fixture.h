#pragma once

// The settings dialog's fixture: controllers that offer what a test needs, over real stores.

#include <QPushButton>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_overlay/app/control_panel.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {

// Offers only what showing the dialog needs, as the self-test's controller does.
class ShowOnlyController : public PanelController {
public:
    const std::optional<Settings>& current() const override { return current_; }
    void forget() override { ++forgets; }
    void edit_layout() override { ++edits; }
    std::optional<Settings> current_;
    int forgets = 0;
    int edits = 0;
};

// A controller that saves through a real store.
class SavingController : public ShowOnlyController {
public:
    explicit SavingController(const std::filesystem::path& directory, FeedPolicy policy = POLICY)
        : store_(directory, std::move(policy)) {}
    SavingController(const std::filesystem::path& directory, Protection protection)
        : store_(directory, POLICY, std::move(protection)) {}
    const SettingsStore* store() const override { return &store_; }
    void use_settings(const Settings& settings) override {
        current_ = settings;
        used.push_back(settings.url());
    }
    SettingsStore store_;
    std::vector<std::string> used;
};

inline QPushButton* button(QWidget& dialog, const QString& text) {
    for (auto* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

inline const nlohmann::ordered_json PANELS =
    nlohmann::ordered_json::parse(R"({"version": 1, "widgets": {"timing": {"x": 10, "y": 20, "scale": 0.5}}})");

class Dialog : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        standin.set_user("driver");
    }
    standin::Win32StandIn standin;
};

}  // namespace pelmora::test
