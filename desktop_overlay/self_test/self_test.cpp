#include "desktop_overlay/self_test/self_test.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop_overlay/app/control_panel.h"
#include "desktop_overlay/app/startup.h"
#include "desktop_overlay/engine/browser_application.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/json_text.h"
#include "desktop_overlay/version/version.h"

namespace pelmora {
namespace {

const char* const SCREENSHOT = "frozen-settings-version.png";

// The self-test's page may load nothing but inline "data" and "about" addresses.
class LocalOnly : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        info.block(scheme != QLatin1String("data") && scheme != QLatin1String("about"));
    }
};

// The dialog needs a controller; the self-test's has no settings and does nothing.
class NoController : public PanelController {
public:
    const std::optional<Settings>& current() const override { return none_; }
    void forget() override {}
    void edit_layout() override {}

private:
    std::optional<Settings> none_;
};

class Failed : public std::exception {};

void check(bool condition) {
    if (!condition) throw Failed();
}

bool write_result(const std::filesystem::path& path, const std::map<std::string, nlohmann::ordered_json>& record) {
    nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
    for (const auto& [key, value] : record) sorted[key] = value;  // std::map: keys in order
    const std::string text = write_json(sorted);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return static_cast<bool>(out);
}

// The run under way: where its result goes and what it has recorded so far.
struct ActiveRun {
    const std::filesystem::path& output;
    const std::map<std::string, nlohmann::ordered_json>& record;
};
const ActiveRun* active_run = nullptr;

// WORKAROUND(Qt): Qt gives up on a runtime that cannot start (no platform plug-in, for one) with a fatal
// message and then aborts: no result file, and on Windows perhaps an error report waiting for
// someone to close it. The run ends here instead, as any failed stage ends it. Every other
// message is dropped, as everywhere in the program.
void end_run_on_fatal(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg || active_run == nullptr) return;
    auto record = active_run->record;
    record["ok"] = false;
    write_result(active_run->output, record);
    std::_Exit(1);
}

bool glyphs_present(const QLabel& label) {
    const QFontMetrics metrics = label.fontMetrics();
    for (const char32_t code : label.text().toUcs4()) {
        if (QChar::isSpace(code)) continue;
        if (!metrics.inFontUcs4(code)) return false;
    }
    return true;
}

}  // namespace

bool detail::use_font_directory(const QString& system_root) {
    if (system_root.isEmpty()) return false;
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) {
        qputenv("QT_QPA_FONTDIR", QDir(system_root).filePath(QStringLiteral("Fonts")).toUtf8());
    }
    // QDir("") would be the current folder.
    const QString value = qEnvironmentVariable("QT_QPA_FONTDIR");
    return !value.isEmpty() && QDir(value).exists();
}

int run(const std::filesystem::path& output_name) {
    silence_diagnostics();
    std::map<std::string, nlohmann::ordered_json> record{{"ok", false}, {"reason", "runtime_import_failed"}};
    const auto reason = [&](std::string_view code) { record["reason"] = std::string(code); };
    const ActiveRun run_record{output_name, record};
    active_run = &run_record;
    qInstallMessageHandler(end_run_on_fatal);

    try {
        const std::string version = get_version();
        record["version"] = version;
        qputenv("QT_QPA_PLATFORM", "offscreen");

#ifdef _WIN32
        reason("font_directory_failed");
        check(detail::use_font_directory(qEnvironmentVariable("SystemRoot")));
#endif

        reason("runtime_import_failed");
        // Not the process's arguments: none of them may reach Qt or the engine. The engine
        // is readied as in normal start.
        BrowserApplication browser("PelmoraOverlay");
        QApplication& app = browser.app();
        record["qt_version"] = qVersion();
        record["platform"] = QGuiApplication::platformName().toStdString();

        NoController controller;
        auto dialog = std::make_unique<ControlPanel>(controller, FeedPolicy());
        dialog->refresh();
        dialog->show();
        QApplication::processEvents();

        reason("settings_version_failed");
        const QString label = dialog->version_label()->text();
        const QString prefix = QStringLiteral("Version ");
        check(dialog->version_label()->isVisible() && label == prefix + QString::fromStdString(version));
        record["settings_version"] = label.mid(prefix.size()).toStdString();

        reason("settings_font_failed");
        check(!QFontDatabase::families().isEmpty() && glyphs_present(*dialog->version_label()));
        record["settings_font_family"] = dialog->version_label()->fontInfo().family().toStdString();

        reason("settings_screenshot_failed");
        const std::filesystem::path screenshot = output_name.parent_path() / SCREENSHOT;
        const QPixmap pixmap = dialog->grab();
        check(!pixmap.isNull() && pixmap.save(QString::fromStdU16String(screenshot.u16string())));
        record["settings_screenshot"] = SCREENSHOT;
        dialog->close();
        dialog.reset();

        auto* profile = new QWebEngineProfile(static_cast<QObject*>(nullptr));
        profile->setUrlRequestInterceptor(new LocalOnly(profile));
        auto* page = new QWebEnginePage(profile);
        page->setAudioMuted(true);
        page->setBackgroundColor(QColor(0, 0, 0, 0));
        auto* view = new QWebEngineView;
        view->setPage(page);
        reason("browser_timeout");

        bool ok = false;
        QObject::connect(page, &QWebEnginePage::loadFinished, page, [&](bool loaded) {
            if (!loaded) {
                reason("browser_load_failed");
                QApplication::quit();
                return;
            }
            page->runJavaScript(QStringLiteral("document.getElementById('probe').textContent"),
                                [&](const QVariant& answer) {
                                    ok = answer.typeId() == QMetaType::QString &&
                                         answer.toString() == QLatin1String("pelmora-package-ready");
                                    reason(ok ? "passed" : "browser_script_failed");
                                    QApplication::quit();
                                });
        });
        page->setHtml(
            QStringLiteral("<!doctype html><meta charset=\"utf-8\">"
                           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'\">"
                           "<p id=\"probe\">pelmora-package-ready</p>"));
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &app, &QApplication::quit);
        limit.start(15000);
        QApplication::exec();
        limit.stop();
        // WORKAROUND(Qt WebEngine): A page must never outlive its profile.
        delete view;
        delete page;
        delete profile;
        record["ok"] = ok;
    } catch (...) {
        record["ok"] = false;  // the stage's code stays; the failure's text is dropped
    }
    active_run = nullptr;
    return write_result(output_name, record) && record["ok"].get<bool>() ? 0 : 1;
}

}  // namespace pelmora
