/*
 * Chooses the table of Win32 function pointers that calls go through, and fills the system's one.
 * A table installed by a live scope wins; otherwise the first request binds the real libraries and
 * later requests reuse the result. Binding is all or nothing: the modules are kept only after the
 * last lookup has succeeded. Errors and the DPI guard read and switch thread state through a table
 * as well, so an installed one supplies its own error codes.
 */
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

// The code is read as an argument, before any string is built, since an allocation in between
// could change the thread's last-error value.
SystemError error(const WinApi& table, std::string_view operation) { return failure(operation, table.GetLastError()); }

void clear_error() { clear_error(api()); }

void clear_error(const WinApi& table) { table.SetLastError(0); }

// Points at the member copy, so the caller's table may go away; the old pointer is saved before
// the body replaces it.
ScopedWinApi::ScopedWinApi(const WinApi& table) : table_(table), previous_(installed) { installed = &table_; }

// Scopes must end in reverse order, or a pointer to a dead table would be put back.
ScopedWinApi::~ScopedWinApi() { installed = previous_; }

PhysicalCoordinates::PhysicalCoordinates(const WinApi& table)
    : table_(table), previous_(table.SetThreadDpiAwarenessContext(context_handle(win32::DPI_PER_MONITOR_V2))) {
    // Throwing here means the destructor never runs, so a null context is not restored.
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
    // Forgets the modules without releasing them: the table's pointers stay valid only while the
    // libraries are loaded.
    void keep() { modules_.clear(); }

private:
    detail::Loader& loader_;
    std::vector<void*> modules_;
};

// The name under which the system exports an entry: a 32-bit user32 has no pointer-sized
// window-long functions, and its plain ones serve there.
const char* exported_name(const char* entry) {
    if (sizeof(void*) == 8) return entry;
    if (std::string_view(entry) == "GetWindowLongPtrW") return "GetWindowLongW";
    if (std::string_view(entry) == "SetWindowLongPtrW") return "SetWindowLongW";
    return entry;
}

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
    // These variable names must match the first column of the function list, which the macro below
    // passes on as the module.
    void* user32 = modules.load(L"user32.dll");
    void* kernel32 = modules.load(L"kernel32.dll");
    void* crypt32 = modules.load(L"crypt32.dll");

    WinApi t;
#define PELMORA_BIND_ENTRY(library, result, name, parameters) bind_entry(loader, library, exported_name(#name), t.name);
    PELMORA_WIN32_FUNCTIONS(PELMORA_BIND_ENTRY)
#undef PELMORA_BIND_ENTRY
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
