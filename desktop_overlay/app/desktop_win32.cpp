// The Win32 boundary's desktop.
#include "desktop_overlay/app/desktop.h"

#include "desktop_overlay/app/tray.h"
#include "desktop_overlay/windows/win32.h"

namespace pelmora {
namespace {

// Adapts the Desktop interface to the Win32 functions by plain forwarding, keeping no state;
// overlay_unavailable() stays inherited, so it never reports a reason.
class Win32Desktop final : public Desktop {
public:
    std::optional<Target> foreground_simulator() override { return foreground_iracing(); }
    // The pelmora:: qualifier is needed: unqualified, the name would find this member and recurse
    // without end. The two hotkey calls below need it too.
    void place_overlay(std::uintptr_t window, const Rect& rect) override { pelmora::place_overlay(window, rect); }
    bool register_hotkey(std::uintptr_t window) override { return pelmora::register_hotkey(window); }
    void unregister_hotkey(std::uintptr_t window) override { pelmora::unregister_hotkey(window); }
    bool is_hotkey(const QByteArray& event_type, void* message, qintptr* result) const override {
        return windows_hotkey_message(event_type, message, result);
    }
};

}  // namespace

std::unique_ptr<Desktop> win32_desktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace pelmora
