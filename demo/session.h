#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>

class QApplication;
class QImage;

namespace pelmora::demo {

class DemoHost;

// A scripted session of a user: pastes the private link, saves two placements, moves the
// simulator, drags a panel in the layout editor and saves it. Writes a picture of each stage
// into the output folder, prints what it saw, and ends the event loop with status 0, or 1 at
// the first thing that did not happen.
class ScriptedSession : public QObject {
public:
    ScriptedSession(std::unique_ptr<DemoHost> host, QApplication& app, QString output, int picture_width);
    ~ScriptedSession() override;

private:
    void run();
    void script();
    void picture(const QImage& image, const QString& name, const std::string& what);

    std::unique_ptr<DemoHost> host_;
    QApplication& app_;
    QString output_;
    int picture_width_;
};

}  // namespace pelmora::demo
