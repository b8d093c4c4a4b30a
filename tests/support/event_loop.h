#pragma once

// Driving the GUI event loop from tests and the demo: waiting for conditions and for answers
// of scripts in a page. Every wait runs a real event loop of its own, as the program does, so
// that waits may nest.
#include <QString>
#include <QVariant>

#include <functional>

class QEventLoop;
class QWebEnginePage;

namespace pelmora::test {

// Gets a process ready to start the browser engine, before its application object exists:
// offscreen unless a platform was chosen, shared GL contexts. False, with a word on standard
// error, when running as root, where the engine's sandbox refuses to start.
bool prepare_browser_process();

// Runs the event loop until the condition holds or the time is up; false when it never held.
// The condition is checked every few milliseconds, never while an earlier check of it runs.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000);
// The same on a loop of the caller's: a signal or callback that quits it has the condition
// checked at once.
bool wait_until(QEventLoop& loop, const std::function<bool()>& condition, int timeout_ms = 20000);
// Runs the event loop for a while, so that whatever is still on its way arrives.
void settle(int ms);
// Runs a script in the page (its main world unless another is named) and waits for its
// answer. An invalid QVariant means no answer in time (or undefined, null, or a script that
// threw).
QVariant run_script(QWebEnginePage* page, const QString& script, int timeout_ms = 5000, quint32 world = 0);

}  // namespace pelmora::test
