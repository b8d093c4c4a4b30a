// A small Win32 program that stands in for the simulator in the Wine tests: one visible,
// top-level window of the simulator's class, in a process named like its executable. It
// closes on WM_CLOSE or by itself after two minutes, so a failed test leaves nothing behind.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {
constexpr UINT_PTR LIFETIME_TIMER = 1;
constexpr UINT LIFETIME_MS = 120000;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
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
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.lpszClassName = L"SimWinClass";
    if (RegisterClassW(&window_class) == 0) {
        return 1;
    }
    HWND window = CreateWindowExW(0, L"SimWinClass", L"Simulator", WS_OVERLAPPEDWINDOW, 120, 90, 800, 600, nullptr,
                                  nullptr, instance, nullptr);
    if (window == nullptr) {
        return 2;
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetTimer(window, LIFETIME_TIMER, LIFETIME_MS, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
