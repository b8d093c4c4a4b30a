#pragma once

// The locked-down page of a surface: its request boundary, and a page that refuses
// whatever the feed policy does not admit.

#include <QByteArray>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <string_view>

#include "desktop_overlay/policy/feed_policy.h"

class QUrl;
class QWebEngineProfile;

namespace pelmora {

// Runs before any page script in every frame. It takes the peer-connection constructors
// away, since the engine's WebRTC opens UDP sockets of its own that never pass the request
// interceptor, and refuses storage quota requests, which newer engines grant without asking.
extern const QString PAGE_GUARD_SCRIPT;

// Whether the policy admits a main-frame navigation to `url`, judged in the one text form that
// both the page and the surface use (Qt's default), so that they never disagree about it.
bool navigation_allowed(const FeedPolicy& policy, const QUrl& url);

namespace detail {
// A request method as text: ASCII as it is, every byte of 128 or more as U+FFFD.
QString method_text(const QByteArray& method);
// For tests that show the engine's own closure holding alone: pages made while this is
// false get no page guard script. True unless a test turns it off.
void set_page_script_guard(bool on);
}  // namespace detail

// Lets through only the requests that the policy admits; every other one fails in the page
// like a network error.
class RequestBoundary : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    explicit RequestBoundary(FeedPolicy policy, QObject* parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    const FeedPolicy& policy() const { return policy_; }

private:
    const FeedPolicy policy_;
};

// A page that refuses silently whatever the policy does not admit: navigations elsewhere,
// new windows, script dialogs, file choosers, permissions, certificate exceptions, and
// prints nothing of the page's console.
class OverlayPage : public QWebEnginePage {
    Q_OBJECT
public:
    OverlayPage(QWebEngineProfile* profile, FeedPolicy policy, QObject* parent = nullptr);

    const FeedPolicy& policy() const { return policy_; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;

private:
    void deny_permissions();

    const FeedPolicy policy_;
};

}  // namespace pelmora
