#pragma once

#include <QObject>

#include <cstdint>

#include "tests/support/win32_standin/win32_standin.h"

class QWidget;

namespace pelmora::demo {

class SimulatorWindow;

// The Win32 stand-in wired to this toolkit's real windows, so that the host's Windows
// boundary sees the simulator window as Windows would show it: while it is the active,
// visible, not minimised window it is the foreground "SimWinClass" window of the simulator's
// process, with its real client rectangle and screen origin; and SetWindowPos on any other
// real window moves and sizes that window.
class StandInDesktop : public QObject {
    Q_OBJECT
public:
    static constexpr Dword SIMULATOR_PROCESS = 4242;
    static constexpr const char16_t* SIMULATOR_IMAGE = u"C:\\Program Files (x86)\\iRacing\\iRacingSim64DX11.exe";

    explicit StandInDesktop(SimulatorWindow& simulator);
    ~StandInDesktop() override;

    standin::Win32StandIn& standin() { return standin_; }
    std::uintptr_t simulator_handle() const { return simulator_handle_; }
    // Reads the windows' state into the stand-in; runs by itself on every relevant change.
    void sync();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void move_window(const standin::WindowPosition& position);
    bool never_activates(std::uintptr_t handle);

    SimulatorWindow& simulator_;
    standin::Win32StandIn standin_;
    std::uintptr_t simulator_handle_ = 0;
};

// The top-level widget whose native window has this handle, or null; never creates one.
QWidget* top_level_widget(std::uintptr_t handle);

}  // namespace pelmora::demo
