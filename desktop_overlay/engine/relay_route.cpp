// How the feed relay reaches the feed origin for a new connection: directly, or through the
// system's HTTP proxy. The system is asked off the start path, on one thread of the route's
// own, and its answer is kept.
#include "desktop_overlay/engine/relay_route.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QUrl>

#include <condition_variable>
#include <mutex>
#include <system_error>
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

// What the asker and its thread share; the thread keeps it alive for as long as it runs.
struct RouteAsker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;    // a question waits for the thread
    bool abandoned = false;  // the asker has ended
    std::function<void(const RouteAnswer&)> deliver;
    // The thread is inside a question; left so when the asker ends meanwhile.
    std::shared_ptr<std::atomic<bool>> in_question = std::make_shared<std::atomic<bool>>(false);
};

RouteAsker::RouteAsker(std::string origin, RouteQuery query, std::function<void(const RouteAnswer&)> deliver)
    : origin_(std::move(origin)), query_(std::move(query)), shared_(std::make_shared<Shared>()) {
    shared_->deliver = std::move(deliver);
}

RouteAsker::~RouteAsker() {
    bool busy = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abandoned = true;
        shared_->deliver = nullptr;
        busy = shared_->in_question->load();
    }
    shared_->wake.notify_all();
    if (!thread_.joinable()) return;
    // An idle thread ends at once; one inside a question is left to it.
    if (busy) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void RouteAsker::ask() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending = true;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(serve, shared_, origin_, query_);
        } catch (const std::system_error&) {
            // No thread, no answer: the feed's connections are refused as for a failed question.
            std::lock_guard lock(shared_->mutex);
            shared_->pending = false;
            shared_->deliver(RouteAnswer::unusable());
            return;
        }
    }
    shared_->wake.notify_one();
}

RouteAsking RouteAsker::asking() const {
    RouteAsking asking;
    asking.in_question_ = shared_->in_question;
    return asking;
}

// The thread's copies of the origin and the query are its own: it may outlive the asker.
void RouteAsker::serve(const std::shared_ptr<Shared>& shared, const std::string& origin, const RouteQuery& query) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->pending || shared->abandoned; });
        if (shared->abandoned) return;
        shared->pending = false;
        shared->in_question->store(true);
        lock.unlock();
        RouteAnswer answer = RouteAnswer::unusable();
        try {
            if (query) answer = query(origin);
        } catch (...) {
            // No answer: the feed's connections are refused until the next one.
        }
        lock.lock();
        if (shared->abandoned) return;
        shared->in_question->store(false);
        shared->deliver(answer);
    }
}

RouteKeeper::RouteKeeper(std::string origin, RouteQuery query, int max_age_ms, QObject* parent)
    : QObject(parent),
      max_age_ms_(max_age_ms),
      asker_(std::move(origin), std::move(query), [this](const RouteAnswer& answer) {
          // The question can take seconds (automatic proxy detection), and the relay's thread
          // carries the open tunnels: the answer comes back to this object's thread.
          QMetaObject::invokeMethod(
              this, [this, answer] { take(answer); }, Qt::QueuedConnection);
      }) {}

void RouteKeeper::begin() {
    if (began_) return;
    began_ = true;
    ask();
}

void RouteKeeper::network_changed() {
    // Marked at once, before the caller goes on to load anything; asked on this object's thread.
    network_.fetch_add(1);
    QMetaObject::invokeMethod(
        this, [this] { ask_if_stale(); }, Qt::QueuedConnection);
}

void RouteKeeper::ask_if_stale() {
    // Before `begin` the first question is still to come; a question out was asked before the
    // change, and its answer has this asked again.
    if (began_ && !asking_ && !fresh()) ask();
}

std::optional<RouteAnswer> RouteKeeper::current() {
    begin();
    ask_if_stale();
    if (!fresh()) return std::nullopt;
    if (!asking_ && kept_since_.elapsed() >= max_age_ms_) ask();
    return kept_;
}

void RouteKeeper::ask() {
    asking_ = true;
    asked_network_ = network_.load();
    asker_.ask();
}

void RouteKeeper::take(const RouteAnswer& answer) {
    kept_ = answer;
    kept_network_ = asked_network_;
    kept_since_.start();
    asking_ = false;
    ++answers_;
    ask_if_stale();
    emit answered();
}

}  // namespace pelmora
