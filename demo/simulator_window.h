#pragma once

#include <QWidget>

namespace pelmora::demo {

// A plain window that plays the racing simulator: it paints a cockpit looking down a track,
// scaled to whatever client size it has, so that pictures show where the overlay lands.
class SimulatorWindow : public QWidget {
    Q_OBJECT
public:
    SimulatorWindow();

signals:
    // The user closed the window.
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace pelmora::demo
