// A small Win32 program that stands in for the simulator on the X11 desktop, run under Wine:
// one window of the simulator's class, painted in one plain colour, that counts the mouse
// clicks it receives. Built under the simulator's executable name, and under another.
//
//   iRacingSim64DX11.exe --clicks FILE [--dialog] [--scene] [--stay]
//
// FILE (a Windows path; Wine's Z: drive is the Unix root) holds the number of clicks so far;
// "0" is written once the window is shown. --dialog opens a message box owned by the main
// window once that is shown. --scene paints a cockpit looking down a track instead of the plain
// colour, for pictures. F11 makes the window borderless fullscreen, as games do. The program
// ends on WM_CLOSE or by itself after five minutes, so a failed test leaves nothing behind;
// with --stay only on WM_CLOSE.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <initializer_list>

namespace {
constexpr UINT_PTR LIFETIME_TIMER = 1;
constexpr UINT LIFETIME_MS = 300000;
constexpr UINT OPEN_DIALOG = WM_APP + 1;
constexpr COLORREF SIM_COLOUR = RGB(0x20, 0x90, 0x40);

const wchar_t* clicks_path = nullptr;
bool with_dialog = false;
bool with_scene = false;
bool stays = false;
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

void fill_polygon(HDC dc, std::initializer_list<POINT> points, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    HGDIOBJ old_brush = SelectObject(dc, brush);
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    Polygon(dc, points.begin(), static_cast<int>(points.size()));
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(brush);
}

void fill_rect(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
    const RECT area{left, top, right, bottom};
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &area, brush);
    DeleteObject(brush);
}

COLORREF blend(COLORREF from, COLORREF to, int step, int steps) {
    const auto mix = [&](int a, int b) { return static_cast<BYTE>(a + (b - a) * step / steps); };
    return RGB(mix(GetRValue(from), GetRValue(to)), mix(GetGValue(from), GetGValue(to)),
               mix(GetBValue(from), GetBValue(to)));
}

// A cockpit looking down a track that bends right, scaled to the client area.
void paint_scene(HDC dc, int w, int h) {
    const int horizon = h * 42 / 100;
    constexpr int BANDS = 24;
    for (int i = 0; i < BANDS; ++i) {
        fill_rect(dc, 0, horizon * i / BANDS, w, horizon * (i + 1) / BANDS,
                  blend(RGB(0x3a, 0x6f, 0xb0), RGB(0xb9, 0xd3, 0xea), i, BANDS - 1));
        fill_rect(dc, 0, horizon + (h - horizon) * i / BANDS, w, horizon + (h - horizon) * (i + 1) / BANDS,
                  blend(RGB(0x6b, 0x9a, 0x4c), RGB(0x3f, 0x6b, 0x2e), i, BANDS - 1));
    }
    // Hills on the horizon.
    HBRUSH hill = CreateSolidBrush(RGB(0x5d, 0x7d, 0x4a));
    HGDIOBJ old_brush = SelectObject(dc, hill);
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    for (int i = 0; i < 8; ++i) {
        const int rise = h * (3 + 2 * (i % 3)) / 100;
        Chord(dc, w * i / 8 - w / 32, horizon - rise, w * (i + 1) / 8 + w / 32, horizon + rise + 4, w, horizon + 2, 0,
              horizon + 2);
    }
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(hill);

    // The track with kerbs on both edges and dashes down its middle.
    const int vanish = w * 58 / 100;
    const POINT top_left{vanish - w / 50, horizon}, top_right{vanish + w / 50, horizon};
    const POINT bottom_left{w * 5 / 100, h}, bottom_right{w * 95 / 100, h};
    fill_polygon(dc, {top_left, top_right, bottom_right, bottom_left}, RGB(0x4a, 0x4c, 0x50));
    constexpr int PIECES = 12;
    for (int side = 0; side < 2; ++side) {
        const POINT top = side == 0 ? top_left : top_right;
        const POINT bottom = side == 0 ? bottom_left : bottom_right;
        const int outward = side == 0 ? -1 : 1;
        for (int i = 0; i < PIECES; ++i) {
            const auto at = [&](int k) {
                return POINT{top.x + (bottom.x - top.x) * k * k / (PIECES * PIECES),
                             top.y + (bottom.y - top.y) * k * k / (PIECES * PIECES)};
            };
            const POINT a = at(i), b = at(i + 1);
            const int thick_a = w / 250 + w * i / (PIECES * 50), thick_b = w / 250 + w * (i + 1) / (PIECES * 50);
            fill_polygon(dc, {a, b, POINT{b.x + outward * thick_b, b.y}, POINT{a.x + outward * thick_a, a.y}},
                         i % 2 == 0 ? RGB(0xd8, 0x2b, 0x2b) : RGB(0xf2, 0xf2, 0xf2));
        }
    }
    for (int i = 1; i < 10; i += 2) {
        const auto at = [&](int tenths, int half) {
            const int k = tenths * tenths;  // of 100
            return POINT{vanish + (w / 2 - vanish) * k / 100 + half, horizon + (h - horizon) * k / 100};
        };
        const int half_a = w / 500 + w * i * i / 16000, half_b = w / 500 + w * (i + 1) * (i + 1) / 16000;
        fill_polygon(dc, {at(i, -half_a), at(i, half_a), at(i + 1, half_b), at(i + 1, -half_b)}, RGB(0xee, 0xee, 0xdd));
    }

    // The cockpit: roof and pillars, the mirror, the dashboard and the steering wheel.
    const COLORREF frame = RGB(0x14, 0x16, 0x1a);
    fill_rect(dc, 0, 0, w, h * 6 / 100, frame);
    fill_polygon(dc, {POINT{0, 0}, POINT{w * 8 / 100, 0}, POINT{0, h * 70 / 100}}, frame);
    fill_polygon(dc, {POINT{w, 0}, POINT{w * 92 / 100, 0}, POINT{w, h * 70 / 100}}, frame);
    fill_rect(dc, w * 38 / 100, h * 65 / 1000, w * 62 / 100, h * 125 / 1000, RGB(0x22, 0x25, 0x2b));
    fill_rect(dc, w * 39 / 100, h * 75 / 1000, w * 61 / 100, h * 115 / 1000, RGB(0x8f, 0xa9, 0xc4));
    HBRUSH dash = CreateSolidBrush(RGB(0x1b, 0x1d, 0x22));
    old_brush = SelectObject(dc, dash);
    old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, -w / 4, h * 70 / 100, w + w / 4, h * 170 / 100);
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(dash);
    HPEN rim = CreatePen(PS_SOLID, h * 35 / 1000, RGB(0x0c, 0x0d, 0x10));
    old_pen = SelectObject(dc, rim);
    const int r = h * 26 / 100;
    Arc(dc, w / 2 - r, h * 72 / 100, w / 2 + r, h * 72 / 100 + 2 * r, w / 2 + r, h, w / 2 - r, h);
    SelectObject(dc, old_pen);
    DeleteObject(rim);
    fill_rect(dc, w / 2 - h * 9 / 100, h * 86 / 100, w / 2 + h * 9 / 100, h * 96 / 100, RGB(0x0c, 0x0d, 0x10));
    fill_rect(dc, w / 2 - h / 250, h * 72 / 100, w / 2 + h / 250, h * 745 / 1000, RGB(0xff, 0x80, 0x00));
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_KEYDOWN:
            if (wparam == VK_F11) make_fullscreen(window);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            if (with_scene) {
                RECT client{};
                GetClientRect(window, &client);
                paint_scene(dc, client.right, client.bottom);
            } else {
                HBRUSH brush = CreateSolidBrush(SIM_COLOUR);
                FillRect(dc, &paint.rcPaint, brush);
                DeleteObject(brush);
            }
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
        } else if (std::wcscmp(arguments[i], L"--scene") == 0) {
            with_scene = true;
        } else if (std::wcscmp(arguments[i], L"--stay") == 0) {
            stays = true;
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
    if (!stays) SetTimer(window, LIFETIME_TIMER, LIFETIME_MS, nullptr);
    write_clicks();
    if (with_dialog) PostMessageW(window, OPEN_DIALOG, 0, 0);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
