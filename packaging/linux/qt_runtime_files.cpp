// Prints, one a line, the files the program needs at run time that no library link names: Qt
// WebEngine's helper process, resources and locales, and the Qt plug-ins that the program
// loads (the X11 platform with its OpenGL integration, the network information backend), at
// the places where this build's Qt looks for them. The packages that hold them are the Debian
// package's dependencies beside those of the linked libraries. Ends with status 1, naming the
// file, when one is missing: a dependency must never be dropped without a word.
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

#include <cstdio>
#include <utility>

int main() {
    const std::pair<QLibraryInfo::LibraryPath, const char*> files[] = {
        {QLibraryInfo::LibraryExecutablesPath, "QtWebEngineProcess"},
        {QLibraryInfo::DataPath, "resources/qtwebengine_resources.pak"},
        {QLibraryInfo::TranslationsPath, "qtwebengine_locales/en-US.pak"},
        {QLibraryInfo::PluginsPath, "platforms/libqxcb.so"},
        {QLibraryInfo::PluginsPath, "xcbglintegrations/libqxcb-glx-integration.so"},
        {QLibraryInfo::PluginsPath, "networkinformation/libqnetworkmanager.so"},
    };
    for (const auto& [where, name] : files) {
        const QString path = QDir(QLibraryInfo::path(where)).filePath(QString::fromLatin1(name));
        if (!QFileInfo(path).isFile()) {
            std::fprintf(stderr, "Qt's %s is not where Qt looks for it: %s\n", name, qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(QDir::cleanPath(path)));
    }
    return 0;
}
