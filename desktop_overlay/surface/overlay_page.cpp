// The locked-down page of a surface: its request boundary, and a page that refuses
// whatever the feed policy does not admit.
#include "desktop_overlay/surface/overlay_page.h"

#include <QtWebEngineCore/qtwebenginecoreversion.h>
#include <QColor>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>

#if QTWEBENGINECORE_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif
#if QTWEBENGINECORE_VERSION < QT_VERSION_CHECK(6, 5, 0)
#include <QWebEngineQuotaRequest>
#endif

namespace pelmora {

// WORKAROUND(Qt WebEngine): Deleting the constructors at document creation covers every document that loads. A
// frame's first, empty document gets no injected script, though, and the page reaches it
// synchronously (window[0], contentWindow), so the guard also installs itself into every
// same-origin child window right after anything that can insert a frame.
const QString PAGE_GUARD_SCRIPT = QStringLiteral(R"JS((() => {
  const MARK = Symbol.for('pelmora.no-webrtc');
  const strip = (w) => {
    for (const name of Object.getOwnPropertyNames(w)) {
      if (/^(webkit)?RTC/.test(name)) { try { delete w[name]; } catch (e) {} }
    }
    // A storage quota request gets the answer of a refusal: nothing granted.
    try {
      const quota = Object.getPrototypeOf(w.navigator.webkitPersistentStorage);
      Object.defineProperty(quota, 'requestQuota', {
        value: function requestQuota(size, granted) {
          if (typeof granted === 'function') w.setTimeout(() => granted(0), 0);
        },
        writable: true,
        configurable: true,
      });
    } catch (e) {}
  };
  const guard = (w) => {
    try {
      if (!w || Object.prototype.hasOwnProperty.call(w, MARK)) return;
      Object.defineProperty(w, MARK, { value: true });
    } catch (e) {
      return;  // another origin: out of reach here, and a frame cannot navigate anywhere
    }
    strip(w);
    const sweep = () => { for (let i = 0; i < w.length; i += 1) guard(w[i]); };
    const wrap = (proto, name) => {
      const d = proto && Object.getOwnPropertyDescriptor(proto, name);
      if (!d) return;
      if (typeof d.value === 'function') {
        const f = d.value;
        d.value = { [name](...args) { try { return f.apply(this, args); } finally { sweep(); } } }[name];
      } else if (d.set) {
        const set = d.set;
        d.set = function (v) { try { set.call(this, v); } finally { sweep(); } };
      } else {
        return;
      }
      Object.defineProperty(proto, name, d);
    };
    const inserting = {
      Node: ['appendChild', 'insertBefore', 'replaceChild'],
      Element: ['append', 'prepend', 'before', 'after', 'replaceWith', 'replaceChildren',
                'insertAdjacentElement', 'insertAdjacentHTML', 'innerHTML', 'outerHTML'],
      CharacterData: ['before', 'after', 'replaceWith'],
      DocumentType: ['before', 'after', 'replaceWith'],
      Document: ['append', 'prepend', 'replaceChildren', 'write', 'writeln', 'execCommand'],
      DocumentFragment: ['append', 'prepend', 'replaceChildren'],
      ShadowRoot: ['innerHTML'],
      Range: ['insertNode', 'surroundContents'],
    };
    for (const [type, names] of Object.entries(inserting)) {
      for (const name of names) wrap(w[type] && w[type].prototype, name);
    }
    for (const type of ['HTMLIFrameElement', 'HTMLFrameElement', 'HTMLObjectElement']) {
      for (const name of ['contentWindow', 'contentDocument']) {
        const proto = w[type] && w[type].prototype;
        const d = proto && Object.getOwnPropertyDescriptor(proto, name);
        if (!d || !d.get) continue;
        const get = d.get;
        d.get = function () { sweep(); return get.call(this); };
        Object.defineProperty(proto, name, d);
      }
    }
    // Frames the parser inserts are caught before the next script runs.
    try { new w.MutationObserver(sweep).observe(w.document, { childList: true, subtree: true }); } catch (e) {}
  };
  guard(globalThis);
})();)JS");

namespace detail {

namespace {
bool page_script_guard = true;
}  // namespace

void set_page_script_guard(bool on) { page_script_guard = on; }

// Maps byte by byte, so the text has as many characters as the method has bytes: 47 45 54 C3
// becomes GET and one replacement character. A method with a non-ASCII byte therefore cannot turn
// into a plain ASCII name on its way to the policy.
QString method_text(const QByteArray& method) {
    QString text;
    text.reserve(method.size());
    for (const char byte : method) {
        // Where char is signed, byte C3 would be -61 and slip under the 128 test without this
        // cast.
        const auto value = static_cast<unsigned char>(byte);
        text.append(value < 128 ? QChar(value) : QChar(QChar::ReplacementCharacter));
    }
    return text;
}

}  // namespace detail

// Asked by the page before it navigates and by the surface when a load starts and finishes.
// interceptRequest converts its address separately, in the same form, so a change of the
// conversion belongs in both places.
bool navigation_allowed(const FeedPolicy& policy, const QUrl& url) {
    return policy.navigation_allowed(url.toString().toStdString());
}

// Holds its own policy, so judging a request needs nothing from the window. The surface makes the
// profile its parent, so it lives on with a retired profile.
RequestBoundary::RequestBoundary(FeedPolicy policy, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), policy_(std::move(policy)) {}

void RequestBoundary::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const std::string url = info.requestUrl().toString().toStdString();
    const std::string method = detail::method_text(info.requestMethod()).toStdString();
    info.block(!policy_.request_allowed(url, method));
}

OverlayPage::OverlayPage(QWebEngineProfile* profile, FeedPolicy policy, QObject* parent)
    : QWebEnginePage(profile, parent), policy_(std::move(policy)) {
    // Fully transparent, so the live window's translucent background shows where the page paints
    // nothing; the preview sets an opaque colour after construction.
    setBackgroundColor(QColor(0, 0, 0, 0));
    setAudioMuted(true);
    connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
        // The copy stands for the same pending error, so rejecting it answers the engine and the
        // load fails.
        QWebEngineCertificateError refused(error);  // rejectCertificate() is not const
        refused.rejectCertificate();
    });
    deny_permissions();

    // Stays after the other setup: a page made without the script still has its mute, certificate
    // refusal and denied permissions. The flag is read only here, so switching it leaves existing
    // pages as they are.
    if (!detail::page_script_guard) return;
    QWebEngineScript guard;
    guard.setName(QStringLiteral("pelmora-page-guard"));
    guard.setSourceCode(PAGE_GUARD_SCRIPT);
    // Any later, and a page script could keep a reference to a constructor before it is deleted.
    guard.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // Isolated worlds have globals of their own, so deleting the constructors there would leave
    // the page's untouched.
    guard.setWorldId(QWebEngineScript::MainWorld);
    // Each frame has its own window with its own constructors, so a guard in the main frame's
    // document alone would miss those of a frame that loads later.
    guard.setRunsOnSubFrames(true);
    scripts().insert(guard);
}

// WORKAROUND(Qt 6.4): The permission API changed in 6.8; this is the only place that knows both.
void OverlayPage::deny_permissions() {
#if QTWEBENGINECORE_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    connect(this, &QWebEnginePage::permissionRequested, this,
            [](QWebEnginePermission permission) { permission.deny(); });
#else
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& securityOrigin, QWebEnginePage::Feature feature) {
                setFeaturePermission(securityOrigin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
#endif
#if QTWEBENGINECORE_VERSION < QT_VERSION_CHECK(6, 5, 0)
    // WORKAROUND(Qt 6.4): Only engines before 6.5 ask through this signal; later ones grant a
    // page's quota request by themselves, and the page guard script answers it there.
    connect(this, &QWebEnginePage::quotaRequested, this, [](QWebEngineQuotaRequest request) { request.reject(); });
#endif
}

// A sub-frame is refused even an address the policy admits, because isMainFrame is tested first. A
// refusal keeps the current document, though the engine still reports a load that starts and
// fails; OverlayWindow::load_started uses the same navigation_allowed verdict to recognise that.
bool OverlayPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    return isMainFrame && navigation_allowed(policy_, url);
}

// Null tells the engine that no window is made, so window.open() and links to a new window lead
// nowhere.
QWebEnginePage* OverlayPage::createWindow(WebWindowType) { return nullptr; }

void OverlayPage::javaScriptAlert(const QUrl&, const QString&) {}

bool OverlayPage::javaScriptConfirm(const QUrl&, const QString&) { return false; }

// False counts as cancelled, so the script gets null rather than a text; result is emptied as
// well, so no default answer is left in it.
bool OverlayPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString* result) {
    if (result) result->clear();
    return false;
}

// An empty list means that nothing was chosen, so the page receives no file.
QStringList OverlayPage::chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) { return {}; }

// The base class would pass the message and its source address to Qt's logging.
void OverlayPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}

}  // namespace pelmora
