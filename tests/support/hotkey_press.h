#pragma once

// The hotkey as Windows delivers it, for the tests and the demo of the controls.

namespace pelmora::test {

// A WM_HOTKEY message for identifier 1 handed to the application's native event filters;
// true when a filter took it.
bool press_hotkey();

}  // namespace pelmora::test
