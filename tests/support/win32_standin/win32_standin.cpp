#include "tests/support/win32_standin/win32_standin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pelmora::standin {

namespace {
constexpr std::uintptr_t FIRST_WINDOW = 0x10010;
constexpr std::uintptr_t FIRST_PROCESS_HANDLE = 0x2A0;
constexpr Dword MOD_NOREPEAT = 0x4000;
constexpr Dword CRYPTPROTECT_LOCAL_MACHINE = 0x4;
constexpr Dword PROCESS_NAME_NATIVE = 0x1;

// The functions that fail() may make fail: all but the last-error pair.
#define PELMORA_STANDIN_NAME(library, result, name, parameters) #name,
constexpr std::array FAILABLE = {PELMORA_WIN32_CALLS(PELMORA_STANDIN_NAME)};
#undef PELMORA_STANDIN_NAME

// Protected form: magic, scope, IV, tag, ciphertext. Magic and scope are authenticated.
constexpr std::array<std::uint8_t, 4> BLOB_MAGIC = {'S', 'D', 'P', '1'};
constexpr std::size_t IV_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
// Magic and scope byte, 5 bytes. With IV and tag the smallest protected form, that of empty data,
// is 33 bytes.
constexpr std::size_t HEADER_SIZE = BLOB_MAGIC.size() + 1;

// Private copies seen by the data protection functions. Plain storage: it is read from
// inside operator delete, where nothing may allocate.
struct Watch {
    // The start of a block that the caller owns; heap_release() matches it against the pointer
    // being freed.
    const void* memory;
    std::size_t size;
    // Set at the first matching free and then final, so a later block at the same address cannot
    // overwrite the result.
    bool released;
    bool zeroed;
};
constexpr std::size_t WATCH_SLOTS = 64;
std::array<Watch, WATCH_SLOTS> watches{};
std::size_t watch_count = 0;
bool watching = false;

// A text sought in every block freed while a stand-in lives; plain storage for the same reason.
std::array<char, 4096> sought_text{};
std::size_t sought_size = 0;
std::size_t blocks_holding_text = 0;

Win32StandIn::State* current = nullptr;

std::intptr_t as_int(Handle h) { return reinterpret_cast<std::intptr_t>(h); }

Handle as_handle(std::uintptr_t value) { return reinterpret_cast<Handle>(value); }

// The contexts are small negative numbers posing as handles, with DPI_UNAWARE the highest, so a
// null context is out of range.
bool valid_context(std::intptr_t context) { return context <= DPI_UNAWARE && context >= DPI_UNAWARE_GDISCALED; }

bool physical(std::intptr_t context) { return context == DPI_PER_MONITOR_AWARE || context == DPI_PER_MONITOR_AWARE_V2; }

bool all_zero(const void* memory, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}
}  // namespace

struct Win32StandIn::State {
    WinApi table;
    // A window marked destroyed stays in the map; live_window() hides it from the table functions,
    // while a test can still reach it through window().
    std::map<std::uintptr_t, Window> windows;
    std::uintptr_t next_window = FIRST_WINDOW;
    std::uintptr_t foreground = 0;
    std::map<Dword, Process> processes;
    std::map<std::uintptr_t, Dword> open_handles;
    std::uintptr_t next_process_handle = FIRST_PROCESS_HANDLE;
    // Counts every successful OpenProcess and does not fall, whereas open_handles shrinks with
    // CloseHandle.
    std::size_t handles_opened = 0;
    std::map<std::pair<Dword, Dword>, std::pair<std::uintptr_t, int>> hotkeys;  // combination -> owner
    std::set<std::pair<Dword, Dword>> hotkeys_elsewhere;
    std::intptr_t dpi_context = DPI_UNAWARE;
    Dword last_error = 0;
    std::string user = "driver";
    std::map<std::string, std::array<unsigned char, 32>> keys;
    struct Fault {
        Dword code;
        Times times;
    };
    std::map<std::string, Fault, std::less<>> faults;
    std::vector<Call> calls;
    std::vector<LongPtr> styles_written;
    std::vector<WindowPosition> positions;
    // Blocks handed out by the data protection functions and not yet given to LocalFree; the
    // destructor frees what is left.
    std::map<const void*, std::size_t> service_buffers;
    std::vector<Release> service_releases;
    std::function<void(const Call&)> call_hook;
    std::function<void(const WindowPosition&)> position_hook;
    bool adopt_unknown = false;

    // Null for a null, unknown or destroyed window. With adopt_unknown an unknown handle gets an
    // invisible window on first sight; a destroyed one is still found in the map and so is not
    // adopted again.
    Window* live_window(Handle h) {
        auto it = windows.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == windows.end() && adopt_unknown && h != nullptr) {
            Window adopted;
            adopted.visible = false;
            it = windows.emplace(reinterpret_cast<std::uintptr_t>(h), adopted).first;
        }
        return it == windows.end() || it->second.destroyed ? nullptr : &it->second;
    }

    // Records a call on a window and finds it: null when a fault was injected (its code is
    // then set) or when there is no such window (invalid window handle).
    Window* window_call(const char* function, Handle h, std::vector<std::int64_t> args) {
        if (enter(function, std::move(args))) {
            return nullptr;
        }
        Window* w = live_window(h);
        if (w == nullptr) {
            last_error = ERROR_INVALID_WINDOW_HANDLE;
        }
        return w;
    }

    // Records a call; true when a fault was injected for it (its code is then set).
    bool enter(const char* function, std::vector<std::int64_t> args) {
        // Recorded before the fault is looked up, so failed calls appear in the list too, with the
        // DPI context in force when the call came in.
        calls.push_back(Call{function, std::move(args), dpi_context});
        auto fault = faults.find(std::string_view(function));
        if (fault == faults.end()) {
            return false;
        }
        last_error = fault->second.code;
        // A fault set for one call is used up here, after its code has been read; any other stays
        // for the following calls.
        if (fault->second.times == Times::once) {
            faults.erase(fault);
        }
        return true;
    }

    // Window geometry is kept in physical pixels; a thread that is not per-monitor aware sees it
    // scaled down. At 150 percent, 300 becomes 200. The 64-bit product keeps large values from
    // overflowing.
    std::int32_t to_thread(std::int32_t value, const Window& w) const {
        if (physical(dpi_context) || w.scale_percent == 100) {
            return value;
        }
        return static_cast<std::int32_t>(std::int64_t{value} * 100 / w.scale_percent);
    }
    // The reverse of to_thread(). Both divisions drop the fraction, so a round trip may lose a
    // pixel: at 150 percent 5 becomes 7, and 7 comes back as 4.
    std::int32_t from_thread(std::int32_t value, const Window& w) const {
        if (physical(dpi_context) || w.scale_percent == 100) {
            return value;
        }
        return static_cast<std::int32_t>(std::int64_t{value} * w.scale_percent / 100);
    }

    // A key is made the first time its owner needs one and then kept, so what was sealed earlier
    // can be opened later. The reference points into the map and stays valid when other owners are
    // added.
    const std::array<unsigned char, 32>& key(const std::string& owner) {
        auto it = keys.find(owner);
        if (it == keys.end()) {
            std::array<unsigned char, 32> fresh{};
            if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
                throw std::runtime_error("stand-in: no random bytes");
            }
            it = keys.emplace(owner, fresh).first;
        }
        return it->second;
    }

    // Uses malloc because LocalFree gives the block to free(), past the replaced operator delete.
    // The filling makes sure that a block nobody wrote to or wiped is not taken for zeros at
    // release. Size 0 still gets one byte, so the pointer is not null.
    std::uint8_t* service_alloc(std::size_t size) {
        auto* memory = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(memory, 0xA5, std::max<std::size_t>(size, 1));
        service_buffers[memory] = size;
        return memory;
    }
};

namespace {
Win32StandIn::State& s() {
    if (current == nullptr) {
        std::abort();  // a table entry called after its stand-in ended
    }
    return *current;
}

// Runs the test's hook once the call has done its work.
struct After {
    // Runs when the table function returns, after its result is computed: a hook that changes the
    // foreground window affects the next GetForegroundWindow, not this one. It relies on enter()
    // having recorded a call. The call is copied because the hook may itself use the table and
    // make the vector move its elements.
    ~After() {
        if (current != nullptr && current->call_hook) {
            const Call call = current->calls.back();
            current->call_hook(call);
        }
    }
};

Handle PELMORA_WINAPI GetForegroundWindow() {
    auto& st = s();
    After after;
    // __func__ is the name of the table entry, under which the call is recorded and its fault is
    // found; renaming a function would break both.
    if (st.enter(__func__, {})) {
        return nullptr;
    }
    return as_handle(st.foreground);
}

Bool PELMORA_WINAPI IsWindowVisible(Handle h) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(h)})) {
        return 0;
    }
    // An unknown or destroyed window simply counts as not visible, and the last error stays as it
    // was, unlike in the functions that use window_call().
    const Window* w = st.live_window(h);
    return w != nullptr && w->visible ? 1 : 0;
}

Bool PELMORA_WINAPI IsIconic(Handle h) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(h)})) {
        return 0;
    }
    const Window* w = st.live_window(h);
    return w != nullptr && w->minimised ? 1 : 0;
}

Handle PELMORA_WINAPI GetAncestor(Handle h, Dword flags) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(h), flags})) {
        return nullptr;
    }
    const Window* w = st.live_window(h);
    if (w == nullptr) {
        return nullptr;
    }
    // Only flag 2 leads to the root window; with other flags, or when no root is set, the handle
    // itself comes back.
    return flags == 2 && w->root != 0 ? as_handle(w->root) : h;
}

std::int32_t PELMORA_WINAPI GetClassNameW(Handle h, Utf16* buffer, std::int32_t length) {
    auto& st = s();
    After after;
    const Window* w = st.window_call(__func__, h, {as_int(h), length});
    if (w == nullptr) {
        return 0;
    }
    if (buffer == nullptr || length <= 0) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // One unit is kept for the terminating null: a name of 10 units with length 5 gives 4 units
    // and returns 4.
    const std::size_t n = std::min<std::size_t>(w->class_name.size(), static_cast<std::size_t>(length) - 1);
    std::copy_n(w->class_name.data(), n, buffer);
    buffer[n] = u'\0';
    return static_cast<std::int32_t>(n);
}

Dword PELMORA_WINAPI GetWindowThreadProcessId(Handle h, Dword* process_id) {
    auto& st = s();
    After after;
    const Window* w = st.window_call(__func__, h, {as_int(h)});
    if (w == nullptr) {
        return 0;
    }
    if (process_id != nullptr) {
        *process_id = w->process_id;
    }
    return w->thread_id;
}

Bool PELMORA_WINAPI GetClientRect(Handle h, WinRect* client) {
    auto& st = s();
    After after;
    const Window* w = st.window_call(__func__, h, {as_int(h)});
    if (w == nullptr) {
        return 0;
    }
    if (client == nullptr) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    *client = WinRect{st.to_thread(w->client.left, *w), st.to_thread(w->client.top, *w),
                      st.to_thread(w->client.right, *w), st.to_thread(w->client.bottom, *w)};
    return 1;
}

Bool PELMORA_WINAPI ClientToScreen(Handle h, WinPoint* point) {
    auto& st = s();
    After after;
    // A null point is recorded as zeros, so recording does not read through it; the null check
    // follows the window check, which decides first which error is set.
    const Window* w = st.window_call(__func__, h, {as_int(h), point ? point->x : 0, point ? point->y : 0});
    if (w == nullptr) {
        return 0;
    }
    if (point == nullptr) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // The point is already in the thread's coordinates, so only the origin is scaled: with an
    // origin of 300 at 150 percent, an unaware thread gets 210 for 10.
    point->x = static_cast<std::int32_t>(std::int64_t{point->x} + st.to_thread(w->screen_origin.x, *w));
    point->y = static_cast<std::int32_t>(std::int64_t{point->y} + st.to_thread(w->screen_origin.y, *w));
    return 1;
}

Handle PELMORA_WINAPI SetThreadDpiAwarenessContext(Handle context) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(context)})) {
        return nullptr;
    }
    if (!valid_context(as_int(context))) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // The caller needs the old context to restore it. It is also the one recorded for this call,
    // since enter() ran before the change.
    const std::intptr_t previous = st.dpi_context;
    st.dpi_context = as_int(context);
    return reinterpret_cast<Handle>(previous);
}

LongPtr PELMORA_WINAPI GetWindowLongPtrW(Handle h, std::int32_t index) {
    auto& st = s();
    After after;
    const Window* w = st.window_call(__func__, h, {as_int(h), index});
    if (w == nullptr) {
        return 0;
    }
    if (index != -20) {
        st.last_error = ERROR_INVALID_INDEX;
        return 0;
    }
    return w->ex_style;  // success leaves the last-error value alone
}

LongPtr PELMORA_WINAPI SetWindowLongPtrW(Handle h, std::int32_t index, LongPtr value) {
    auto& st = s();
    After after;
    Window* w = st.window_call(__func__, h, {as_int(h), index, value});
    if (w == nullptr) {
        return 0;
    }
    if (index != -20) {
        st.last_error = ERROR_INVALID_INDEX;
        return 0;
    }
    // An earlier style of 0 gives the same return value as a failure. Only the last error tells
    // them apart, provided the caller cleared it beforehand.
    const LongPtr previous = w->ex_style;
    w->ex_style = value;
    st.styles_written.push_back(value);
    return previous;
}

Bool PELMORA_WINAPI SetWindowPos(Handle h, Handle after_window, std::int32_t x, std::int32_t y, std::int32_t cx,
                                 std::int32_t cy, Dword flags) {
    auto& st = s();
    After after;
    Window* w = st.window_call(__func__, h, {as_int(h), as_int(after_window), x, y, cx, cy, flags});
    if (w == nullptr) {
        return 0;
    }
    // Keeps the arguments as passed, with their context, while the window itself stores physical
    // pixels: x of 200 from an unaware thread at 150 percent is recorded as 200 and stored as 300.
    // The flags are recorded but do not change what is stored.
    const WindowPosition position{
        reinterpret_cast<std::uintptr_t>(h), as_int(after_window), x, y, cx, cy, flags, st.dpi_context};
    w->screen_origin = WinPoint{st.from_thread(x, *w), st.from_thread(y, *w)};
    w->client = WinRect{0, 0, st.from_thread(cx, *w), st.from_thread(cy, *w)};
    st.positions.push_back(position);
    // Called after window and list are updated, so the hook sees the new geometry.
    if (st.position_hook) {
        st.position_hook(position);
    }
    return 1;
}

Bool PELMORA_WINAPI RegisterHotKey(Handle h, std::int32_t id, Dword modifiers, Dword key) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(h), id, modifiers, key})) {
        return 0;
    }
    // A null window is allowed; its hotkeys are kept under owner 0.
    if (h != nullptr && st.live_window(h) == nullptr) {
        st.last_error = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    // MOD_NOREPEAT is no part of the combination: modifiers 0x4002 and 0x2 with the same key
    // clash.
    const std::pair<Dword, Dword> combination{modifiers & ~MOD_NOREPEAT, key};
    const std::pair<std::uintptr_t, int> owner{reinterpret_cast<std::uintptr_t>(h), id};
    // The map is keyed by combination, so the owners are searched one by one; a window and id pair
    // can hold one combination at a time.
    const bool id_taken =
        std::any_of(st.hotkeys.begin(), st.hotkeys.end(), [&](const auto& entry) { return entry.second == owner; });
    if (st.hotkeys_elsewhere.count(combination) != 0 || st.hotkeys.count(combination) != 0 || id_taken) {
        st.last_error = ERROR_HOTKEY_ALREADY_REGISTERED;
        return 0;
    }
    st.hotkeys[combination] = owner;
    return 1;
}

Bool PELMORA_WINAPI UnregisterHotKey(Handle h, std::int32_t id) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(h), id})) {
        return 0;
    }
    if (h != nullptr && st.live_window(h) == nullptr) {
        st.last_error = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    const std::pair<std::uintptr_t, int> owner{reinterpret_cast<std::uintptr_t>(h), id};
    for (auto it = st.hotkeys.begin(); it != st.hotkeys.end(); ++it) {
        // Window and id must both match, so one window cannot release the hotkey of another.
        // Returning right after erase() avoids using the iterator it made invalid.
        if (it->second == owner) {
            st.hotkeys.erase(it);
            return 1;
        }
    }
    st.last_error = ERROR_HOTKEY_NOT_REGISTERED;
    return 0;
}

Handle PELMORA_WINAPI OpenProcess(Dword access, Bool inherit, Dword process_id) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {access, inherit, process_id})) {
        return nullptr;
    }
    auto it = st.processes.find(process_id);
    if (it == st.processes.end()) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Every requested bit must be allowed: with 0x1000 allowed, a request for 0x1400 is denied.
    if ((access & ~it->second.allowed_access) != 0) {
        st.last_error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    const std::uintptr_t handle = st.next_process_handle;
    // Handles go 0x2A0, 0x2A4 and so on without reuse, so one used after its close is reported as
    // invalid and not mistaken for a newer one.
    st.next_process_handle += 4;
    st.open_handles[handle] = process_id;
    ++st.handles_opened;
    return as_handle(handle);
}

Bool PELMORA_WINAPI CloseHandle(Handle h) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(h)})) {
        return 0;
    }
    // erase() finds nothing for an unknown handle and for one already closed, so a second close
    // fails.
    if (st.open_handles.erase(reinterpret_cast<std::uintptr_t>(h)) == 0) {
        st.last_error = ERROR_INVALID_HANDLE;
        return 0;
    }
    return 1;
}

Bool PELMORA_WINAPI QueryFullProcessImageNameW(Handle process, Dword flags, Utf16* buffer, Dword* size) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(process), flags, size ? *size : -1})) {
        return 0;
    }
    auto it = st.open_handles.find(reinterpret_cast<std::uintptr_t>(process));
    if (it == st.open_handles.end()) {
        st.last_error = ERROR_INVALID_HANDLE;
        return 0;
    }
    if (buffer == nullptr || size == nullptr) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::u16string path = st.processes.at(it->second).image_path;
    if ((flags & PROCESS_NAME_NATIVE) != 0 && path.size() >= 2 && path[1] == u':') {
        // The native form names a device in place of the drive letter: "C:\App\a.exe" becomes
        // "\Device\HarddiskVolume3\App\a.exe".
        path = u"\\Device\\HarddiskVolume3" + path.substr(2);
    }
    // The buffer must also hold the terminating null: a path of 20 units needs a size of 21. On
    // success the size is set to the length without the null, here 20.
    if (*size <= path.size()) {
        st.last_error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = u'\0';
    *size = static_cast<Dword>(path.size());
    return 1;
}

Handle PELMORA_WINAPI LocalFree(Handle memory) {
    auto& st = s();
    After after;
    if (st.enter(__func__, {as_int(memory)})) {
        // LocalFree reports failure by returning the pointer and success by returning null. After
        // an injected fault the buffer stays outstanding.
        return memory;
    }
    if (memory == nullptr) {
        return nullptr;
    }
    auto it = st.service_buffers.find(memory);
    if (it == st.service_buffers.end()) {
        st.last_error = ERROR_INVALID_HANDLE;
        return memory;
    }
    // The content must be checked before free(), as the block may not be read afterwards.
    st.service_releases.push_back(Release{it->second, all_zero(memory, it->second)});
    st.service_buffers.erase(it);
    std::free(memory);
    return nullptr;
}

void watch_private_copy(const DataBlob* in) {
    if (in == nullptr || in->pbData == nullptr || watch_count >= WATCH_SLOTS) {
        return;
    }
    // An empty blob is watched as one byte. The free is noticed only if pbData is the start of its
    // heap block, since heap_release() compares whole pointers.
    watches[watch_count++] = Watch{in->pbData, std::max<std::size_t>(in->cbData, 1), false, false};
}

std::vector<std::int64_t> crypt_args(const DataBlob* in, const void* description, const DataBlob* entropy,
                                     const void* reserved, const void* prompt, Dword flags) {
    return {in ? std::int64_t{in->cbData} : -1,
            description != nullptr,
            entropy != nullptr,
            reserved != nullptr,
            prompt != nullptr,
            flags};
}

// AES-256-GCM with the key of the current user (or of the machine).
bool seal(Win32StandIn::State& st, const DataBlob& in, Dword flags, DataBlob& out) {
    const std::uint8_t scope = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0 ? 1 : 0;
    // The leading byte 1 keeps the machine's key apart from that of a user who is simply named
    // "machine".
    const auto& key = st.key(scope == 1 ? std::string("\x01machine") : st.user);
    // 33 bytes more than the input: 10 bytes of data give a blob of 43.
    const std::size_t total = HEADER_SIZE + IV_SIZE + TAG_SIZE + in.cbData;
    std::uint8_t* blob = st.service_alloc(total);
    std::copy(BLOB_MAGIC.begin(), BLOB_MAGIC.end(), blob);
    blob[BLOB_MAGIC.size()] = scope;
    std::uint8_t* iv = blob + HEADER_SIZE;
    std::uint8_t* tag = iv + IV_SIZE;
    std::uint8_t* body = tag + TAG_SIZE;
    RAND_bytes(iv, IV_SIZE);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The first update has no output buffer, which makes the header authenticated data: changing
    // the scope byte later makes opening fail. The tag exists only after the final step and is
    // written into its place in the blob last.
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, blob, static_cast<int>(HEADER_SIZE)) == 1 &&
              (in.cbData == 0 || EVP_EncryptUpdate(ctx, body, &len, in.pbData, static_cast<int>(in.cbData)) == 1) &&
              EVP_EncryptFinal_ex(ctx, body + in.cbData, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // This block did not reach the caller, so it is dropped here and not listed among the
        // releases that tests inspect.
        st.service_buffers.erase(blob);
        std::free(blob);
        return false;
    }
    out = DataBlob{static_cast<Dword>(total), blob};
    return true;
}

bool open_sealed(Win32StandIn::State& st, const DataBlob& in, DataBlob& out) {
    // The length test comes first, because the magic and scope bytes may only be read when at
    // least 33 bytes are there.
    if (in.pbData == nullptr || in.cbData < HEADER_SIZE + IV_SIZE + TAG_SIZE ||
        !std::equal(BLOB_MAGIC.begin(), BLOB_MAGIC.end(), in.pbData) || in.pbData[BLOB_MAGIC.size()] > 1) {
        return false;
    }
    const bool machine = in.pbData[BLOB_MAGIC.size()] == 1;
    // The scope byte in the blob picks the key, not the caller's flags. Data sealed for one user
    // and opened as another meets a different key, so the tag check fails.
    const auto& key = st.key(machine ? std::string("\x01machine") : st.user);
    const std::uint8_t* iv = in.pbData + HEADER_SIZE;
    const std::uint8_t* tag = iv + IV_SIZE;
    const std::uint8_t* body = tag + TAG_SIZE;
    const std::size_t size = in.cbData - (HEADER_SIZE + IV_SIZE + TAG_SIZE);
    std::uint8_t* plain = st.service_alloc(size);
    std::array<std::uint8_t, TAG_SIZE> expected{};
    // OpenSSL takes the expected tag through a pointer to non-const, so it gets a copy.
    std::copy_n(tag, TAG_SIZE, expected.begin());

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // Plain text is written before it is verified; only the final step compares the tag, which
    // must be set by then.
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, in.pbData, static_cast<int>(HEADER_SIZE)) == 1 &&
              (size == 0 || EVP_DecryptUpdate(ctx, plain, &len, body, static_cast<int>(size)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, expected.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain + size, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // Clears output that failed verification, or was only partly made, before its memory goes
        // back to the allocator.
        std::memset(plain, 0, std::max<std::size_t>(size, 1));
        st.service_buffers.erase(plain);
        std::free(plain);
        return false;
    }
    out = DataBlob{static_cast<Dword>(size), plain};
    return true;
}

Bool PELMORA_WINAPI CryptProtectData(DataBlob* in, const Utf16* description, DataBlob* entropy, void* reserved,
                                     void* prompt, Dword flags, DataBlob* out) {
    auto& st = s();
    After after;
    // Before enter(), so that the caller's copy is watched even when a fault makes this call fail.
    watch_private_copy(in);
    if (st.enter(__func__, crypt_args(in, description, entropy, reserved, prompt, flags))) {
        return 0;
    }
    // Empty data may come with a null pointer. On success the caller owns the output block and
    // gives it back through LocalFree.
    if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr)) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (!seal(st, *in, flags, *out)) {
        st.last_error = ERROR_INVALID_DATA;
        return 0;
    }
    return 1;
}

Bool PELMORA_WINAPI CryptUnprotectData(DataBlob* in, Utf16** description, DataBlob* entropy, void* reserved,
                                       void* prompt, Dword flags, DataBlob* out) {
    auto& st = s();
    After after;
    watch_private_copy(in);
    if (st.enter(__func__, crypt_args(in, description, entropy, reserved, prompt, flags))) {
        return 0;
    }
    if (in == nullptr || out == nullptr) {
        st.last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (!open_sealed(st, *in, *out)) {
        st.last_error = ERROR_INVALID_DATA;
        return 0;
    }
    return 1;
}

Dword PELMORA_WINAPI GetLastError() {
    auto& st = s();
    // Recorded directly and not through enter(), so no fault can be injected here and no hook
    // runs; the recorded argument is the value returned.
    st.calls.push_back(Call{__func__, {st.last_error}, st.dpi_context});
    return st.last_error;
}

void PELMORA_WINAPI SetLastError(Dword code) {
    auto& st = s();
    st.calls.push_back(Call{__func__, {code}, st.dpi_context});
    st.last_error = code;
}
}  // namespace

// Must be called before the memory is freed, as it reads the block, and must not allocate or free,
// as it runs inside operator delete.
void heap_release(const void* memory) noexcept {
    if (!watching || memory == nullptr) {
        return;
    }
    if (sought_size > 0) {
        // The whole block as the allocator keeps it, since its requested size is unknown here.
        const auto* begin = static_cast<const char*>(memory);
        const char* end = begin + malloc_usable_size(const_cast<void*>(memory));
        // Counts blocks, not occurrences: a block holding the text twice adds one.
        if (std::search(begin, end, sought_text.begin(), sought_text.begin() + sought_size) != end) {
            ++blocks_holding_text;
        }
    }
    for (std::size_t i = 0; i < watch_count; ++i) {
        Watch& w = watches[i];
        if (w.memory == memory && !w.released) {
            w.released = true;
            w.zeroed = all_zero(memory, w.size);
            return;
        }
    }
}

Win32StandIn::Win32StandIn() : state_(std::make_unique<State>()) {
    if (current != nullptr) {
        throw std::logic_error("only one Win32StandIn may live at a time");
    }
    WinApi& t = state_->table;
    // Each entry's function is named after it, so that every call is recorded under its name.
#define PELMORA_STANDIN_ENTRY(library, result, name, parameters) t.name = &standin::name;
    PELMORA_WIN32_FUNCTIONS(PELMORA_STANDIN_ENTRY)
#undef PELMORA_STANDIN_ENTRY
    current = state_.get();
    watch_count = 0;
    sought_size = 0;
    blocks_holding_text = 0;
    watching = true;
    // Installed last, when the table is filled and the current state is set, since any call
    // through it needs both.
    scope_ = std::make_unique<ScopedWinApi>(t);
}

Win32StandIn::~Win32StandIn() {
    // Goes first, so that the table is out of use before the state behind it is taken away; s()
    // aborts on a call that still comes later.
    scope_.reset();
    watching = false;
    sought_size = 0;
    current = nullptr;
    for (const auto& [memory, size] : state_->service_buffers) {
        std::free(const_cast<void*>(memory));
    }
}

const WinApi& Win32StandIn::table() const { return state_->table; }

std::uintptr_t Win32StandIn::add_window(Window window) {
    const std::uintptr_t handle = state_->next_window;
    // Handles made here go 0x10010, 0x10020 and so on and are not used twice.
    state_->next_window += 0x10;
    state_->windows.emplace(handle, std::move(window));
    return handle;
}

// Replaces whatever window the handle had before.
void Win32StandIn::add_window(std::uintptr_t handle, Window window) { state_->windows[handle] = std::move(window); }

// Throws std::out_of_range for a handle that was never added. The reference stays valid when more
// windows are added, so a test can change the window between calls.
Window& Win32StandIn::window(std::uintptr_t handle) { return state_->windows.at(handle); }

void Win32StandIn::set_foreground(std::uintptr_t handle) { state_->foreground = handle; }

std::uintptr_t Win32StandIn::foreground() const { return state_->foreground; }

void Win32StandIn::add_process(Dword process_id, Process process) {
    state_->processes[process_id] = std::move(process);
}

Process& Win32StandIn::process(Dword process_id) { return state_->processes.at(process_id); }

void Win32StandIn::hold_hotkey_elsewhere(Dword modifiers, Dword key) {
    // Masked as in RegisterHotKey, or the two combinations would not compare equal.
    state_->hotkeys_elsewhere.insert({modifiers & ~MOD_NOREPEAT, key});
}

bool Win32StandIn::hotkey_registered(std::uintptr_t window, int id) const {
    return std::any_of(state_->hotkeys.begin(), state_->hotkeys.end(), [&](const auto& entry) {
        return entry.second == std::pair<std::uintptr_t, int>{window, id};
    });
}

std::intptr_t Win32StandIn::dpi_context() const { return state_->dpi_context; }

void Win32StandIn::set_dpi_context(std::intptr_t context) { state_->dpi_context = context; }

Dword Win32StandIn::last_error() const { return state_->last_error; }

void Win32StandIn::set_last_error(Dword code) { state_->last_error = code; }

void Win32StandIn::set_user(const std::string& name) { state_->user = name; }

void Win32StandIn::adopt_unknown_windows(bool adopt) { state_->adopt_unknown = adopt; }

void Win32StandIn::set_user_key(const std::string& name, const std::array<unsigned char, 32>& key) {
    // Replaces any key the user already has; data sealed under the old one can then no longer be
    // opened.
    state_->keys[name] = key;
}

void Win32StandIn::fail(std::string_view function, Dword code, Times times) {
    // A misspelt name would otherwise inject nothing, and the test would go on as if the call had
    // been made to fail.
    if (std::find(FAILABLE.begin(), FAILABLE.end(), function) == FAILABLE.end()) {
        throw std::invalid_argument("stand-in: no such table function: " + std::string(function));
    }
    // One fault for each function: a second fail() for the same name replaces the first.
    state_->faults[std::string(function)] = State::Fault{code, times};
}

const std::vector<Call>& Win32StandIn::calls() const { return state_->calls; }

std::vector<std::string> Win32StandIn::call_names(bool with_last_error) const {
    std::vector<std::string> names;
    for (const Call& call : state_->calls) {
        if (with_last_error || (call.function != "GetLastError" && call.function != "SetLastError")) {
            names.push_back(call.function);
        }
    }
    return names;
}

// Clears the calls only; recorded styles, positions and releases stay.
void Win32StandIn::clear_calls() { state_->calls.clear(); }

std::size_t Win32StandIn::open_handles() const { return state_->open_handles.size(); }

std::size_t Win32StandIn::handles_opened() const { return state_->handles_opened; }

const std::vector<LongPtr>& Win32StandIn::styles_written() const { return state_->styles_written; }

const std::vector<WindowPosition>& Win32StandIn::positions() const { return state_->positions; }

std::vector<Release> Win32StandIn::private_copy_releases() const {
    std::vector<Release> released;
    for (std::size_t i = 0; i < watch_count; ++i) {
        // In the order the copies were passed in, without those not freed yet, so a copy that is
        // still alive shows as a missing entry.
        if (watches[i].released) {
            released.push_back(Release{watches[i].size, watches[i].zeroed});
        }
    }
    return released;
}

void Win32StandIn::watch_freed_text(std::string_view text) {
    if (text.empty() || text.size() > sought_text.size()) {
        throw std::invalid_argument("watch_freed_text needs 1 to 4096 bytes of text");
    }
    // Kept in a fixed global array, so the search in heap_release() needs no allocation and this
    // copy is not itself a heap block to be found.
    std::copy(text.begin(), text.end(), sought_text.begin());
    sought_size = text.size();
    blocks_holding_text = 0;
}

std::size_t Win32StandIn::freed_blocks_holding_text() const { return blocks_holding_text; }

const std::vector<Release>& Win32StandIn::service_buffer_releases() const { return state_->service_releases; }

std::size_t Win32StandIn::service_buffers_outstanding() const { return state_->service_buffers.size(); }

// An empty function turns the hook off, since After tests it before calling.
void Win32StandIn::on_call(std::function<void(const Call&)> hook) { state_->call_hook = std::move(hook); }

void Win32StandIn::on_window_position(std::function<void(const WindowPosition&)> hook) {
    state_->position_hook = std::move(hook);
}

}  // namespace pelmora::standin
