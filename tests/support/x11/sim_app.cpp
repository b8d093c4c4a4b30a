// A small Win32 program that stands in for the simulator on the X11 desktop, run under Wine:
// one window of the simulator's class, painted in one plain colour, that counts the mouse
// clicks it receives. Built under the simulator's executable name, and under another.
//
//   iRacingSim64DX11.exe --clicks FILE [--dialog]
//
// FILE (a Windows path; Wine's Z: drive is the Unix root) holds the number of clicks so far;
// "0" is written once the window is shown. --dialog opens a message box owned by the main
// window once that is shown. F11 makes the window borderless fullscreen, as games do. The program ends on WM_CLOSE or
// by itself after five minutes, so a failed test leaves nothing behind.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {
constexpr UINT_PTR LIFETIME_TIMER = 1;
constexpr UINT LIFETIME_MS = 300000;
constexpr UINT OPEN_DIALOG = WM_APP + 1;
constexpr COLORREF SIM_COLOUR = RGB(0x20, 0x90, 0x40);

const wchar_t* clicks_path = nullptr;
bool with_dialog = false;
long clicks = 0;

void write_clicks() {
    if (clicks_path == nullptr) return;
    HANDLE file = CreateFileW(clicks_path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", clicks);
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

// A popup window over the whole monitor: Wine then asks the window manager for fullscreen.
void make_fullscreen(HWND window) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor) == 0) return;
    const RECT& area = monitor.rcMonitor;
    SetWindowLongPtrW(window, GWL_STYLE, WS_POPUP | WS_VISIBLE);
    SetWindowPos(window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_FRAMECHANGED | SWP_SHOWWINDOW);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_KEYDOWN:
            if (wparam == VK_F11) make_fullscreen(window);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            HBRUSH brush = CreateSolidBrush(SIM_COLOUR);
            FillRect(dc, &paint.rcPaint, brush);
            DeleteObject(brush);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
            ++clicks;
            write_clicks();
            return 0;
        case OPEN_DIALOG:
            MessageBoxW(window, L"A dialog of the simulator", L"Simulator", MB_OK);
            return 0;
        case WM_TIMER:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

void read_arguments() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) return;
    for (int i = 1; i < count; ++i) {
        if (std::wcscmp(arguments[i], L"--clicks") == 0 && i + 1 < count) {
            clicks_path = arguments[++i];
        } else if (std::wcscmp(arguments[i], L"--dialog") == 0) {
            with_dialog = true;
        }
    }
    // The arguments are kept for the whole run: the list is never freed.
}
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    read_arguments();
    WNDCLASSW window_class{};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.lpszClassName = L"SimWinClass";
    if (RegisterClassW(&window_class) == 0) return 1;
    HWND window = CreateWindowExW(0, L"SimWinClass", L"Simulator", WS_OVERLAPPEDWINDOW, 120, 90, 800, 600, nullptr,
                                  nullptr, instance, nullptr);
    if (window == nullptr) return 2;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);
    SetTimer(window, LIFETIME_TIMER, LIFETIME_MS, nullptr);
    write_clicks();
    if (with_dialog) PostMessageW(window, OPEN_DIALOG, 0, 0);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
