#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>

#include "desktop_overlay/app/overlay_window.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "tests/support/feed_server/feed_server.h"

class QWebEnginePage;

namespace pelmora::test {

// 43 characters of the key alphabet.
inline const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

// Runs a script in the page's main world and waits for its answer. An invalid QVariant means
// no answer in time (or undefined, null, or a script that threw).
QVariant run_script(QWebEnginePage* page, const QString& script, int timeout_ms = 5000);
// Runs the body of an async function in the page and waits until its promise settles.
// Gives {"ok": value} or {"error": text} as JSON text; empty when nothing came back in time.
QString run_async(QWebEnginePage* page, const QString& body, int timeout_ms = 10000);
// Runs the event loop until the condition holds or the time is up.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000);
// Runs the event loop for a while, so that whatever a page might still send arrives.
void settle(int ms);

// Everything a surface emits, in order.
struct SignalLog {
    QList<QString> health;
    QList<bool> layout;
    void attach(OverlayWindow& window);
    bool saw(const QString& message) const { return health.contains(message); }
};

// The private link of a server: the feed page with the test key.
std::string private_link(const FeedServer& server, const QString& query = QString());

// The text of a status message constant.
inline QString message(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Routines a browser test binary runs in a child process of itself ("--child NAME ARGS..."),
// for what can only be seen from outside the process, such as everything it prints.
using ChildRoutine = int (*)(const QStringList& arguments);
void register_child(const char* name, ChildRoutine routine);
ChildRoutine find_child(const QString& name);

}  // namespace pelmora::test
