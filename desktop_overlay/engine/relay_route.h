#pragma once

// How the feed relay reaches the feed origin for a new connection: directly, or through the
// system's HTTP proxy. The system is asked off the start path, on one thread of the route's
// own, and its answer is kept.

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pelmora {

// An HTTP proxy that the system names for the feed origin.
struct SystemProxy {
    QString host;
    quint16 port = 0;
};

struct RouteAnswer {
    enum class Way {
        direct,    // a connection of the relay's own to the feed's host and port
        proxy,     // through `proxy`
        unusable,  // a SOCKS or other proxy the relay does not speak, or no answer: nothing passes
    };
    Way way = Way::unusable;
    SystemProxy proxy;

    static RouteAnswer direct() { return {Way::direct, {}}; }
    static RouteAnswer through(QString host, quint16 port) { return {Way::proxy, {std::move(host), port}}; }
    static RouteAnswer unusable() { return {}; }
};

// Asks for the feed origin's route. It may block for seconds (on Windows the system's
// automatic proxy detection), so it never runs on the interface thread or the relay's. It may
// also outlive whoever asked: whatever it uses, it must own.
using RouteQuery = std::function<RouteAnswer(std::string_view origin)>;

// The system's route for the feed origin: the environment on Linux, the system settings and
// automatic configuration on Windows.
RouteAnswer system_route(std::string_view origin);

// Whether a route's asking thread is inside a question, and so in the system's proxy code;
// once its asker has ended during one, for good. Outlives the asker; safe from any thread.
class RouteAsking {
public:
    bool question_out() const { return in_question_ && in_question_->load(); }

private:
    friend class RouteAsker;
    std::shared_ptr<const std::atomic<bool>> in_question_;
};

// The one thread on which a keeper asks the system, for as long as the keeper lives: the
// system's resolver keeps what it has learnt (on Windows also its watch on the proxy
// settings) per thread, so a thread per question would have it start over each time. The
// thread holds only what it owns and is never joined on a question: an asker that ends while
// one is out leaves it to the thread, whose answer then goes nowhere.
class RouteAsker {
public:
    // `deliver` gets each answer on the asking thread, never once the asker has ended.
    RouteAsker(std::string origin, RouteQuery query, std::function<void(const RouteAnswer&)> deliver);
    ~RouteAsker();
    RouteAsker(const RouteAsker&) = delete;
    RouteAsker& operator=(const RouteAsker&) = delete;

    // One question; the caller asks the next only once this one is answered.
    void ask();
    RouteAsking asking() const;

private:
    struct Shared;
    static void serve(const std::shared_ptr<Shared>& shared, const std::string& origin, const RouteQuery& query);

    std::string origin_;
    RouteQuery query_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;  // started with the first question
};

// The route the relay keeps, on the relay's thread. Nothing is asked before `begin` or the
// first connection that needs a route. Then the answer is kept, and asked again after a
// network change, or by a connection that finds it older than `max_age_ms`. A connection
// takes the kept answer while an aged one is asked again; after a network change the kept
// answer is stale, and connections wait for the new network's, as they do for the first.
class RouteKeeper : public QObject {
    Q_OBJECT
public:
    RouteKeeper(std::string origin, RouteQuery query, int max_age_ms, QObject* parent = nullptr);

    void begin();
    // Safe from any thread: the kept answer is stale from this call on, and the system is
    // asked again.
    void network_changed();
    // The route for a new connection; none while no answer for the present network is kept.
    std::optional<RouteAnswer> current();
    // How many answers were taken; safe from any thread.
    int answers() const { return answers_.load(); }
    RouteAsking asking() const { return asker_.asking(); }

signals:
    void answered();

private:
    void ask();
    void take(const RouteAnswer& answer);
    void ask_if_stale();
    bool fresh() const { return kept_ && kept_network_ == network_.load(); }

    bool began_ = false;
    bool asking_ = false;
    int max_age_ms_;
    std::atomic<int> network_{0};  // network changes so far
    int asked_network_ = 0;        // of the question out
    int kept_network_ = 0;         // of the kept answer
    std::optional<RouteAnswer> kept_;
    QElapsedTimer kept_since_;
    std::atomic<int> answers_{0};
    RouteAsker asker_;  // last: it ends first, before anything its answers reach
};

}  // namespace pelmora
