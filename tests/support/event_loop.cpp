#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace pelmora::test {

namespace {

// Conditions are checked this often while a wait runs; a signal that brings the answer may
// end the wait sooner.
constexpr int POLL_MS = 5;

// What a wait ran during may have scheduled deletions that belong to the caller's level;
// they happen before the wait returns, as they would once the caller's own loop went on.
void flush_deferred_deletions() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Runs the loop until something quits it. A loop refuses to start once the application has
// been told to quit; the events then run here instead, until the next one has been handled.
void run(QEventLoop& loop) {
    if (loop.exec() != 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

bool prepare_browser_process() {
    if (geteuid() == 0) {
        std::fprintf(stderr, "The browser engine refuses to run as root: run as an ordinary user.\n");
        return false;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}

bool wait_until(QEventLoop& loop, const std::function<bool()>& condition, int timeout_ms) {
    if (condition()) return true;
    bool met = false;
    bool timed_out = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    // Single-shot and started again after each check: a check that runs a wait of its own
    // (for a script's answer, say) is never entered again while it runs.
    QTimer poll;
    poll.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            met = true;
            loop.quit();
        } else if (!timed_out) {
            poll.start(POLL_MS);
        }
    });
    deadline.start(timeout_ms);
    poll.start(POLL_MS);
    while (!met && !timed_out) {
        run(loop);
        // Quit by the caller's signal or callback: the condition decides whether that was all.
        if (!met && !timed_out) met = condition();
    }
    if (!met) met = condition();  // the answer may have come with the last events
    flush_deferred_deletions();
    return met;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    QEventLoop loop;
    return wait_until(loop, condition, timeout_ms);
}

void settle(int ms) {
    QEventLoop loop;
    const QDeadlineTimer until(ms, Qt::PreciseTimer);
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    while (!until.hasExpired()) run(loop);
    flush_deferred_deletions();
}

QVariant run_script(QWebEnginePage* page, const QString& script, int timeout_ms, quint32 world) {
    // The answer may arrive after this returns; it then lands in the shared cell, unread.
    struct Answer {
        bool arrived = false;
        QVariant value;
        QPointer<QEventLoop> waiting;
    };
    auto answer = std::make_shared<Answer>();
    const QPointer<QWebEnginePage> alive(page);
    QEventLoop loop;
    answer->waiting = &loop;
    page->runJavaScript(script, world, [answer](const QVariant& value) {
        answer->arrived = true;
        answer->value = value;
        if (answer->waiting) answer->waiting->quit();
    });
    const auto answered = [&] { return answer->arrived || alive.isNull(); };
    (void)wait_until(loop, answered, timeout_ms);
    answer->waiting = nullptr;
    return answer->value;
}

}  // namespace pelmora::test
