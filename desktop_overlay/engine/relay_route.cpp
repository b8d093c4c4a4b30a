// How the feed relay reaches the feed origin for a new connection: directly, or through the
// system's HTTP proxy. The system is asked off the start path, on a thread of the route's own,
// and its answer is kept.
#include "desktop_overlay/engine/relay_route.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QUrl>

#include <utility>

#include "desktop_overlay/base/qt_text.h"

namespace pelmora {

RouteAnswer system_route(std::string_view origin) {
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(qt_text(origin))));
    if (proxies.isEmpty()) return RouteAnswer::direct();
    // The first is the one the system means; the ones after it are fall-backs.
    const QNetworkProxy& first = proxies.front();
    if (first.type() == QNetworkProxy::NoProxy) return RouteAnswer::direct();
    if (first.type() != QNetworkProxy::HttpProxy || first.hostName().isEmpty() || first.port() == 0)
        return RouteAnswer::unusable();
    return RouteAnswer::through(first.hostName(), first.port());
}

RouteKeeper::RouteKeeper(std::string origin, RouteQuery query, int max_age_ms, QObject* parent)
    : QObject(parent), origin_(std::move(origin)), query_(std::move(query)), max_age_ms_(max_age_ms) {}

RouteKeeper::~RouteKeeper() {
    if (asker_) asker_->wait();
}

void RouteKeeper::begin() {
    if (began_) return;
    began_ = true;
    ask();
}

void RouteKeeper::network_changed() {
    if (!began_) return;  // the first question is still to come
    if (asking_) {
        ask_again_ = true;
        return;
    }
    ask();
}

std::optional<RouteAnswer> RouteKeeper::current() {
    begin();
    if (kept_ && !asking_ && kept_since_.elapsed() >= max_age_ms_) ask();
    return kept_;
}

void RouteKeeper::ask() {
    asking_ = true;
    ask_again_ = false;
    if (asker_) asker_->wait();  // it has handed its answer over and is ending
    // The question can take seconds (automatic proxy detection), and the relay's thread carries
    // the open tunnels, the feed's socket among them: it is asked on a thread of its own, and
    // the answer comes back to this object's thread as a queued call.
    asker_.reset(QThread::create([this, query = query_, origin = origin_] {
        RouteAnswer answer = RouteAnswer::unusable();
        try {
            if (query) answer = query(origin);
        } catch (...) {
            // No answer: the feed's connections are refused until the next one.
        }
        QMetaObject::invokeMethod(
            this, [this, answer] { take(answer); }, Qt::QueuedConnection);
    }));
    asker_->start();
}

void RouteKeeper::take(const RouteAnswer& answer) {
    kept_ = answer;
    kept_since_.start();
    asking_ = false;
    ++answers_;
    emit answered();
    if (ask_again_) ask();
}

}  // namespace pelmora
