#include "desktop_overlay/windows/win_api.h"

#include <string>
#include <vector>

#ifdef _WIN32
#include "desktop_overlay/windows/system_loader.h"
#endif

namespace pelmora {

namespace {
// The table installed by the innermost live ScopedWinApi. GUI thread only, like the rest.
const WinApi* installed = nullptr;

SystemError failure(std::string_view operation, Dword code) {
    std::string message = "Windows ";
    message += operation;
    message += " failed (error ";
    message += std::to_string(code);
    message += ")";
    return SystemError(message);
}

Handle context_handle(std::intptr_t value) { return reinterpret_cast<Handle>(value); }
}  // namespace

const WinApi& api() {
    if (installed != nullptr) {
        return *installed;
    }
    return load_api();
}

const WinApi& load_api() {
#ifdef _WIN32
    static detail::TableBinding binding;
    return binding.get(detail::system_loader());
#else
    throw SystemError(std::string(WINDOWS_REQUIRED));
#endif
}

SystemError error(std::string_view operation) { return error(api(), operation); }

SystemError error(const WinApi& table, std::string_view operation) { return failure(operation, table.GetLastError()); }

void clear_error() { clear_error(api()); }

void clear_error(const WinApi& table) { table.SetLastError(0); }

ScopedWinApi::ScopedWinApi(const WinApi& table) : table_(table), previous_(installed) { installed = &table_; }

ScopedWinApi::~ScopedWinApi() { installed = previous_; }

PhysicalCoordinates::PhysicalCoordinates(const WinApi& table)
    : table_(table), previous_(table.SetThreadDpiAwarenessContext(context_handle(win32::DPI_PER_MONITOR_V2))) {
    if (previous_ == nullptr) {
        throw error(table_, "DPI context change");
    }
}

PhysicalCoordinates::~PhysicalCoordinates() { table_.SetThreadDpiAwarenessContext(previous_); }

void detail::invalid_handle() { throw InvalidValueError("A valid native window handle is required"); }

namespace {
class ModuleSet {
public:
    explicit ModuleSet(detail::Loader& loader) : loader_(loader) {}
    ~ModuleSet() {
        // Only a failed binding gets here with modules; a bound table keeps them for good.
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            loader_.release(*it);
        }
    }
    ModuleSet(const ModuleSet&) = delete;
    ModuleSet& operator=(const ModuleSet&) = delete;

    void* load(const wchar_t* name) {
        void* module = loader_.load(name);
        if (module == nullptr) {
            throw failure("function binding", loader_.last_error());
        }
        modules_.push_back(module);
        return module;
    }
    void keep() { modules_.clear(); }

private:
    detail::Loader& loader_;
    std::vector<void*> modules_;
};

template <class Fn>
void bind_entry(detail::Loader& loader, void* module, const char* name, Fn& entry) {
    const detail::Proc proc = loader.find(module, name);
    if (proc == nullptr) {
        throw failure("function binding", loader.last_error());
    }
    entry = reinterpret_cast<Fn>(proc);
}
}  // namespace

WinApi detail::bind_table(Loader& loader) {
    ModuleSet modules(loader);
    void* user32 = modules.load(L"user32.dll");
    void* kernel32 = modules.load(L"kernel32.dll");
    void* crypt32 = modules.load(L"crypt32.dll");
    constexpr bool wide = sizeof(void*) == 8;

    WinApi t;
    bind_entry(loader, user32, "GetForegroundWindow", t.GetForegroundWindow);
    bind_entry(loader, user32, "IsWindowVisible", t.IsWindowVisible);
    bind_entry(loader, user32, "IsIconic", t.IsIconic);
    bind_entry(loader, user32, "GetAncestor", t.GetAncestor);
    bind_entry(loader, user32, "GetClassNameW", t.GetClassNameW);
    bind_entry(loader, user32, "GetWindowThreadProcessId", t.GetWindowThreadProcessId);
    bind_entry(loader, user32, "GetClientRect", t.GetClientRect);
    bind_entry(loader, user32, "ClientToScreen", t.ClientToScreen);
    bind_entry(loader, user32, "SetThreadDpiAwarenessContext", t.SetThreadDpiAwarenessContext);
    bind_entry(loader, user32, wide ? "GetWindowLongPtrW" : "GetWindowLongW", t.GetWindowLongPtrW);
    bind_entry(loader, user32, wide ? "SetWindowLongPtrW" : "SetWindowLongW", t.SetWindowLongPtrW);
    bind_entry(loader, user32, "SetWindowPos", t.SetWindowPos);
    bind_entry(loader, user32, "RegisterHotKey", t.RegisterHotKey);
    bind_entry(loader, user32, "UnregisterHotKey", t.UnregisterHotKey);
    bind_entry(loader, kernel32, "OpenProcess", t.OpenProcess);
    bind_entry(loader, kernel32, "CloseHandle", t.CloseHandle);
    bind_entry(loader, kernel32, "QueryFullProcessImageNameW", t.QueryFullProcessImageNameW);
    bind_entry(loader, kernel32, "LocalFree", t.LocalFree);
    bind_entry(loader, crypt32, "CryptProtectData", t.CryptProtectData);
    bind_entry(loader, crypt32, "CryptUnprotectData", t.CryptUnprotectData);
    bind_entry(loader, kernel32, "GetLastError", t.GetLastError);
    bind_entry(loader, kernel32, "SetLastError", t.SetLastError);
    modules.keep();
    return t;
}

const WinApi& detail::TableBinding::get(Loader& loader) {
    if (!table_) {
        table_ = std::make_unique<const WinApi>(bind_table(loader));
    }
    return *table_;
}

}  // namespace pelmora
