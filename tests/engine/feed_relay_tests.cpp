// The feed relay seen from the network: what a local program or the engine sends to its port,
// what reaches the feed directly or through the system's proxy (a test proxy that alone can
// reach the feed by its name), as the route the relay is given says, and what comes back.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_overlay/engine/feed_relay.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/process_figures.h"
#include "tests/support/test_proxy/test_proxy.h"

namespace {

using namespace pelmora;
using namespace pelmora::test;

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");
const QString FEED_NAME = QStringLiteral("feed.invalid");

struct Exchange {
    QByteArray received;
    bool closed = false;
};

// A local program at the relay's port: sends the bytes and collects the answer until the
// relay closes the connection, or `enough` holds, or the time is up.
class Client {
public:
    explicit Client(quint16 port) {
        socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { exchange_.received += socket_.readAll(); });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { exchange_.closed = true; });
    }
    bool connected() {
        return wait_until([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void send(const QByteArray& bytes) { socket_.write(bytes); }
    const Exchange& wait(const std::function<bool(const QByteArray&)>& enough = {}, int timeout_ms = 5000) {
        (void)wait_until([&] { return exchange_.closed || (enough && enough(exchange_.received)); }, timeout_ms);
        return exchange_;
    }
    const Exchange& exchange() const { return exchange_; }

private:
    QTcpSocket socket_;
    Exchange exchange_;
};

bool has_whole_response(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) return false;
    const qsizetype length_at = bytes.toLower().indexOf("content-length:");
    if (length_at < 0 || length_at > end) return true;
    const qsizetype line_end = bytes.indexOf("\r\n", length_at);
    const qsizetype length = bytes.mid(length_at + 15, line_end - length_at - 15).trimmed().toLongLong();
    return bytes.size() >= end + 4 + length;
}

// At least `count` answers "200", the last of them whole.
bool served(const QByteArray& bytes, int count) {
    return bytes.count("HTTP/1.1 200") >= count && has_whole_response(bytes.mid(bytes.lastIndexOf("HTTP/1.1 200")));
}

QByteArray connect_to(const QByteArray& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// The relay's route as a test gives it: every question is answered with the answer set at the
// time, once the test lets it through. The query owns what it uses, as it may outlive the relay
// that asked (and the test) on a thread that is never joined.
class ScriptedRoute {
public:
    explicit ScriptedRoute(RouteAnswer answer) { state_->answer = std::move(answer); }
    RouteQuery query() {
        return [state = state_](std::string_view) {
            // Questions asked on this thread so far: a thread per question sees 1 each time.
            thread_local int asked_here = 0;
            std::unique_lock lock(state->mutex);
            ++state->asked;
            state->thread = QThread::currentThread();
            state->askers.push_back({static_cast<long>(gettid()), ++asked_here});
            state->let_through.wait(lock, [&] { return !state->held; });
            if (state->throws) throw std::runtime_error("no answer");
            return state->answer;
        };
    }
    void set(RouteAnswer answer) {
        std::lock_guard lock(state_->mutex);
        state_->answer = std::move(answer);
    }
    void fail() {
        std::lock_guard lock(state_->mutex);
        state_->throws = true;
    }
    void hold() {
        std::lock_guard lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->held = false;
        }
        state_->let_through.notify_all();
    }
    int asked() const {
        std::lock_guard lock(state_->mutex);
        return state_->asked;
    }
    QThread* thread() const {
        std::lock_guard lock(state_->mutex);
        return state_->thread;
    }
    // For each question: the system's number of the thread it was asked on, and how many
    // questions that thread had been asked by then, this one included.
    std::vector<std::pair<long, int>> askers() const {
        std::lock_guard lock(state_->mutex);
        return state_->askers;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable let_through;
        RouteAnswer answer;
        bool held = false;
        bool throws = false;
        int asked = 0;
        QThread* thread = nullptr;
        std::vector<std::pair<long, int>> askers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

RelayLimits quick_limits() {
    RelayLimits limits;
    limits.head_timeout_ms = 500;
    limits.max_connections = 8;
    return limits;
}

// A relay whose feed only the test proxy can reach by its name, the system's proxy its route
// unless a test says otherwise.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(feed_.listen());
        feed_.set_host(feed_host());
        ASSERT_TRUE(proxy_.listen_on_loopback());
        authority_ = feed_host().toUtf8() + ':' + QByteArray::number(feed_.port());
        route_.set(through_proxy());
        start_relay();
    }
    void TearDown() override {
        route_.release();  // a question still out would hold the relay's end
        relay_.reset();
    }
    virtual QString feed_host() const { return FEED_NAME; }

    RouteAnswer through_proxy() const { return RouteAnswer::through(QStringLiteral("127.0.0.1"), proxy_.serverPort()); }

    void start_relay(RelayLimits limits = quick_limits()) {
        relay_.reset();
        relay_ = std::make_unique<FeedRelay>(feed_.origin().toStdString(), route_.query(), limits);
        ASSERT_TRUE(relay_->listen_on_loopback());
    }

    QByteArray get(const QByteArray& path) const {
        return "GET http://" + authority_ + path + " HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";
    }

    // Two requests on one kept connection: whether both came back whole, the first with the
    // sample feed's style sheet.
    bool two_on_one_connection(const QByteArray& first, const QByteArray& second) {
        Client client(relay_->serverPort());
        if (!client.connected()) return false;
        client.send(get(first));
        const Exchange& answer = client.wait(has_whole_response);
        if (!answer.received.startsWith("HTTP/1.1 200") || !answer.received.contains(".panel")) return false;
        client.send(get(second));
        return served(client.wait([](const QByteArray& bytes) { return served(bytes, 2); }).received, 2);
    }

    // Each on a connection of its own: answered with `status`, then closed.
    void expect_answered(const std::vector<QByteArray>& requests, const char* status) {
        for (const QByteArray& bytes : requests) {
            const Exchange answer = send(bytes);
            EXPECT_TRUE(answer.received.startsWith(status))
                << bytes.left(80).toStdString() << " -> " << answer.received.left(100).toStdString();
            EXPECT_TRUE(answer.closed);
        }
    }

    Exchange send(const QByteArray& bytes) {
        Client client(relay_->serverPort());
        if (!client.connected()) return {};
        client.send(bytes);
        return client.wait();
    }

    // Whether the relay passed on nothing: the test proxy and the feed saw nothing.
    void expect_nothing_passed_on() {
        settle(100);
        EXPECT_TRUE(proxy_.requests().isEmpty()) << proxy_.requests().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(feed_.requests().isEmpty());
    }

    FeedServer feed_{KEY};
    TestProxy proxy_{{{FEED_NAME, QStringLiteral("127.0.0.1")}}};
    ScriptedRoute route_{RouteAnswer::unusable()};
    std::unique_ptr<FeedRelay> relay_;
    QByteArray authority_;
};

// A feed on 127.0.0.1, which the relay reaches directly as well as the test proxy does.
class RelayDirect : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        route_.set(RouteAnswer::direct());
    }
    QString feed_host() const override { return QStringLiteral("127.0.0.1"); }
};

// A kept connection: the next request is judged and carried too.
TEST_F(Relay, CarriesTheFeedsRequestsThroughTheSystemProxyOneByOne) {
    EXPECT_TRUE(two_on_one_connection("/static/overlay.css", "/static/overlay.js"));
    EXPECT_EQ(proxy_.requests(),
              QStringList({QStringLiteral("GET http://%1/static/overlay.css").arg(QString::fromUtf8(authority_)),
                           QStringLiteral("GET http://%1/static/overlay.js").arg(QString::fromUtf8(authority_))}));
    EXPECT_EQ(feed_.requests().size(), 2);
}

TEST_F(Relay, OpensATunnelToTheFeedOnly) {
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send("CONNECT " + authority_ + " HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n");
    ASSERT_TRUE(
        client.wait([](const QByteArray& b) { return b.contains("\r\n\r\n"); }).received.startsWith("HTTP/1.1 200"));
    // Through the tunnel the bytes are the client's own: here a plain request to the feed.
    client.send("GET /static/overlay.css HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n");
    const Exchange& done =
        client.wait([](const QByteArray& b) { return b.count("HTTP/1.1 200") == 2 && b.contains(".panel"); });
    EXPECT_EQ(done.received.count("HTTP/1.1 200"), 2);
    EXPECT_EQ(proxy_.requests(), QStringList({QStringLiteral("CONNECT ") + QString::fromUtf8(authority_)}));
    EXPECT_FALSE(feed_.requests_for(QStringLiteral("/static/overlay.css")).isEmpty());
}

// Directly, the relay speaks to the feed itself: requests in origin form, tunnels answered here.
TEST_F(RelayDirect, CarriesTheFeedsRequestsInOriginFormOneByOne) {
    EXPECT_TRUE(two_on_one_connection("/static/overlay.css?v=1", "/static/overlay.js"));
    // The feed read both request lines as paths of its own.
    ASSERT_EQ(feed_.requests().size(), 2);
    EXPECT_EQ(feed_.requests()[0].path, QStringLiteral("/static/overlay.css"));
    EXPECT_EQ(feed_.requests()[0].query, QStringLiteral("v=1"));
    EXPECT_EQ(feed_.requests()[1].path, QStringLiteral("/static/overlay.js"));
    EXPECT_TRUE(proxy_.requests().isEmpty()) << proxy_.requests().join(QLatin1Char('\n')).toStdString();
}

TEST_F(RelayDirect, AnswersATunnelToTheFeedItself) {
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send(connect_to(authority_));
    ASSERT_TRUE(
        client.wait([](const QByteArray& b) { return b.contains("\r\n\r\n"); }).received.startsWith("HTTP/1.1 200"));
    client.send("GET /static/overlay.css HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n");
    EXPECT_TRUE(client.wait([](const QByteArray& b) { return b.count("HTTP/1.1 200") == 2 && b.contains(".panel"); })
                    .received.contains(".panel"));
    EXPECT_FALSE(feed_.requests_for(QStringLiteral("/static/overlay.css")).isEmpty());
    EXPECT_TRUE(proxy_.requests().isEmpty()) << proxy_.requests().join(QLatin1Char('\n')).toStdString();
}

// What the relay does not admit reaches nothing, however it would go: another local port
// listens, and neither it nor the feed sees a connection; the route is not even asked for.
TEST_F(RelayDirect, RefusesBeforeItAsksOrConnects) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost));
    int reached = 0;
    QObject::connect(&other, &QTcpServer::newConnection, [&] { ++reached; });
    const QByteArray elsewhere = "127.0.0.1:" + QByteArray::number(other.serverPort());
    expect_answered(
        {
            connect_to(elsewhere),
            "CONNECT " + authority_ + " HTTP/1.1\r\nHost: " + elsewhere + "\r\n\r\n",
            "GET http://" + elsewhere + "/ HTTP/1.1\r\nHost: " + elsewhere + "\r\n\r\n",
            "GET http://" + authority_ + "/sim-overlay HTTP/1.1\r\nHost: " + elsewhere + "\r\n\r\n",
        },
        "HTTP/1.1 403");
    settle(100);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(route_.asked(), 0);
    expect_nothing_passed_on();
}

TEST_F(RelayDirect, AFeedThatIsNotThereIsABadGateway) {
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(gone.serverPort());
    gone.close();
    relay_ = std::make_unique<FeedRelay>("http://" + authority.toStdString(), route_.query(), quick_limits());
    ASSERT_TRUE(relay_->listen_on_loopback());
    expect_answered(
        {connect_to(authority), "GET http://" + authority + "/sim-overlay HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"},
        "HTTP/1.1 502");
}

// Each new connection takes the route of its time; one that is open keeps its own, a tunnel as
// well as a kept connection.
TEST_F(RelayDirect, NewConnectionsFollowEachAnswerAndOpenOnesKeepTheirs) {
    const auto change_to = [&](RouteAnswer answer, int taken) {
        route_.set(std::move(answer));
        relay_->network_changed();
        return wait_until([&] { return relay_->routes_taken() == taken; }, 5000);
    };

    Client tunnel(relay_->serverPort());  // direct
    ASSERT_TRUE(tunnel.connected());
    tunnel.send(connect_to(authority_));
    ASSERT_TRUE(
        tunnel.wait([](const QByteArray& b) { return b.contains("\r\n\r\n"); }).received.startsWith("HTTP/1.1 200"));
    ASSERT_EQ(relay_->routes_taken(), 1);

    ASSERT_TRUE(change_to(through_proxy(), 2));
    Client kept(relay_->serverPort());  // through the proxy
    ASSERT_TRUE(kept.connected());
    kept.send(get("/static/overlay.css"));
    ASSERT_TRUE(served(kept.wait([&](const QByteArray& b) { return served(b, 1); }).received, 1));
    const QString via_proxy = QStringLiteral("GET http://%1/static/overlay.css").arg(QString::fromUtf8(authority_));
    EXPECT_EQ(proxy_.requests(), QStringList{via_proxy});
    // The tunnel made before still goes straight to the feed.
    tunnel.send("GET /static/overlay.js HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n");
    ASSERT_TRUE(served(tunnel.wait([&](const QByteArray& b) { return served(b, 2); }).received, 2));
    EXPECT_EQ(proxy_.requests(), QStringList{via_proxy});

    ASSERT_TRUE(change_to(RouteAnswer::direct(), 3));
    Client fresh(relay_->serverPort());  // direct again
    ASSERT_TRUE(fresh.connected());
    fresh.send(get("/sim-overlay"));
    ASSERT_TRUE(served(fresh.wait([&](const QByteArray& b) { return served(b, 1); }).received, 1));
    EXPECT_EQ(proxy_.requests(), QStringList{via_proxy});
    // The kept connection made through the proxy stays with it.
    kept.send(get("/static/overlay.js"));
    ASSERT_TRUE(served(kept.wait([&](const QByteArray& b) { return served(b, 2); }).received, 2));
    EXPECT_EQ(
        proxy_.requests(),
        QStringList({via_proxy, QStringLiteral("GET http://%1/static/overlay.js").arg(QString::fromUtf8(authority_))}));
    EXPECT_EQ(route_.asked(), 3);
}

// The system is asked only when a connection needs a route or the program says so, and then at
// most once per age of the kept answer, or after a network change. A question out holds no
// connection once there is an answer to keep.
TEST_F(RelayDirect, AsksOnlyWhenNeededAndKeepsServingWhileAsking) {
    RelayLimits limits = quick_limits();
    limits.route_max_age_ms = 400;
    start_relay(limits);
    settle(200);
    EXPECT_EQ(route_.asked(), 0);
    const auto fetch = [&] {
        Client client(relay_->serverPort());
        client.send(get("/static/overlay.css"));
        const Exchange& answer = client.wait(has_whole_response);
        return answer.received.startsWith("HTTP/1.1 200") && answer.received.contains(".panel");
    };
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fetch());
    EXPECT_EQ(route_.asked(), 1);

    settle(500);  // the kept answer is old now
    route_.hold();
    route_.set(through_proxy());
    EXPECT_TRUE(fetch());  // with the kept answer, while the question is out
    ASSERT_TRUE(wait_until([&] { return route_.asked() == 2; }, 5000));
    EXPECT_TRUE(fetch());
    EXPECT_TRUE(proxy_.requests().isEmpty()) << proxy_.requests().join(QLatin1Char('\n')).toStdString();
    relay_->network_changed();  // asked again once the question out is answered
    route_.release();
    ASSERT_TRUE(wait_until([&] { return relay_->routes_taken() == 3; }, 5000));
    EXPECT_EQ(route_.asked(), 3);
    EXPECT_TRUE(fetch());
    EXPECT_EQ(proxy_.requests().size(), 1);
}

// After a network change the kept answer is the old network's: a connection made right after
// it (the surface loads at once when the network comes online) waits for the new network's
// answer, within the bound it has for the first one, and goes where that one says.
TEST_F(RelayDirect, AfterANetworkChangeNewConnectionsWaitForTheNewRoute) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the new network's answer comes" : "it does not come in time");
        RelayLimits limits = quick_limits();
        limits.route_wait_ms = 1500;
        route_.release();
        route_.set(RouteAnswer::direct());
        feed_.clear_requests();
        start_relay(limits);
        ASSERT_TRUE(send(get("/static/overlay.css")).received.startsWith("HTTP/1.1 200"));
        const int asked = route_.asked();
        const qsizetype proxied = proxy_.requests().size();

        route_.hold();
        route_.set(through_proxy());  // the new network needs a proxy
        relay_->network_changed();
        Client client(relay_->serverPort());
        ASSERT_TRUE(client.connected());
        client.send(get("/static/overlay.js"));
        ASSERT_TRUE(wait_until([&] { return route_.asked() == asked + 1; }, 5000));
        settle(300);
        EXPECT_TRUE(client.exchange().received.isEmpty()) << client.exchange().received.left(100).toStdString();
        EXPECT_EQ(feed_.requests_for(QStringLiteral("/static/overlay.js")).size(), 0);
        if (answered) {
            route_.release();
            EXPECT_TRUE(served(client.wait(has_whole_response).received, 1));
            EXPECT_EQ(
                proxy_.requests().mid(proxied),
                QStringList{QStringLiteral("GET http://%1/static/overlay.js").arg(QString::fromUtf8(authority_))});
        } else {
            const Exchange& refused = client.wait({}, 5000);
            EXPECT_TRUE(refused.received.startsWith("HTTP/1.1 502")) << refused.received.left(100).toStdString();
            EXPECT_TRUE(refused.closed);
            EXPECT_EQ(proxy_.requests().size(), proxied);
            EXPECT_EQ(feed_.requests_for(QStringLiteral("/static/overlay.js")).size(), 0);
        }
    }
}

// The system's resolver keeps what it has learnt per thread (on Windows, whether automatic
// detection failed, and its watch on the proxy settings, which fires when its thread ends):
// every question is asked on one thread, which lives on between them.
TEST_F(RelayDirect, AsksEveryQuestionOnOneThread) {
    relay_->begin_asking();
    ASSERT_TRUE(wait_until([&] { return relay_->routes_taken() == 1; }, 5000));
    for (int taken = 2; taken <= 4; ++taken) {
        settle(50);  // time for a thread that ends after its question to do so
        relay_->network_changed();
        ASSERT_TRUE(wait_until([&] { return relay_->routes_taken() == taken; }, 5000));
    }
    const std::vector<std::pair<long, int>> askers = route_.askers();
    ASSERT_EQ(askers.size(), 4u);
    for (std::size_t i = 0; i < askers.size(); ++i) {
        EXPECT_EQ(askers[i].first, askers.front().first) << "question " << i + 1;
        EXPECT_EQ(askers[i].second, static_cast<int>(i) + 1) << "questions that thread had been asked";
    }
    EXPECT_NE(askers.front().first, static_cast<long>(gettid()));
}

// The first answer: a connection waits for it, within a bound, then is refused and the engine
// tries again with a new one.
TEST_F(Relay, TheFirstConnectionWaitsForTheRoute) {
    RelayLimits limits = quick_limits();
    limits.route_wait_ms = 3000;
    start_relay(limits);
    route_.hold();
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send(get("/static/overlay.css"));
    ASSERT_TRUE(wait_until([&] { return route_.asked() == 1; }, 5000));
    // Longer than a head may take, shorter than the wait for a route.
    settle(800);
    EXPECT_TRUE(client.exchange().received.isEmpty());
    EXPECT_FALSE(client.exchange().closed);
    route_.release();
    EXPECT_TRUE(client.wait(has_whole_response).received.startsWith("HTTP/1.1 200"));
    EXPECT_EQ(proxy_.requests().size(), 1);
}

TEST_F(Relay, AConnectionThatWaitsTooLongForTheFirstRouteIsRefused) {
    RelayLimits limits = quick_limits();
    limits.route_wait_ms = 300;
    start_relay(limits);
    route_.hold();
    expect_answered({get("/sim-overlay"), connect_to(authority_)}, "HTTP/1.1 502");
    expect_nothing_passed_on();
    route_.release();
    EXPECT_TRUE(send(get("/static/overlay.css")).received.startsWith("HTTP/1.1 200"));
}

// A SOCKS proxy, or a question that found no answer: the feed is refused, nothing passes.
TEST_F(Relay, AnUnusableRouteRefusesTheFeed) {
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "the question failed" : "a route the relay cannot use");
        route_.set(RouteAnswer::unusable());
        if (failed) route_.fail();
        start_relay();
        expect_answered({get("/sim-overlay"), connect_to(authority_)}, "HTTP/1.1 502");
        expect_nothing_passed_on();
    }
}

struct Refused {
    const char* name;
    std::function<QByteArray(const QByteArray& feed_authority, quint16 feed_port)> bytes;
    const char* answer;  // the status line's start, or "" when the relay just closes
};

class RelayRefuses : public Relay, public ::testing::WithParamInterface<Refused> {};

TEST_P(RelayRefuses, AndPassesNothingOn) {
    const Refused& c = GetParam();
    const Exchange answer = send(c.bytes(authority_, feed_.port()));
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(answer.received.startsWith(c.answer)) << answer.received.left(100).toStdString();
    if (*c.answer == '\0') {
        EXPECT_TRUE(answer.received.isEmpty());
    }
    expect_nothing_passed_on();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRefuses,
    ::testing::Values(
        Refused{"ConnectToAnotherHost", [](auto&, quint16) { return connect_to("example.com:443"); }, "HTTP/1.1 403"},
        Refused{"ConnectToAnotherPortOfTheFeed",
                [](auto&, quint16 port) { return connect_to("feed.invalid:" + QByteArray::number(port + 1)); },
                "HTTP/1.1 403"},
        Refused{"ConnectToTheFeedsAddressInsteadOfItsName",
                [](auto&, quint16 port) { return connect_to("127.0.0.1:" + QByteArray::number(port)); },
                "HTTP/1.1 403"},
        Refused{"ConnectToTheFeedNamingAnotherHost",
                [](const QByteArray& feed, quint16) {
                    return "CONNECT " + feed + " HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
                },
                "HTTP/1.1 403"},
        Refused{"ConnectWithUserInformation",
                [](const QByteArray& feed, quint16) { return connect_to(feed + "@example.com:443"); }, "HTTP/1.1 403"},
        Refused{
            "AbsoluteRequestToAnotherHost",
            [](auto&, quint16) { return QByteArray("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"); },
            "HTTP/1.1 403"},
        Refused{"AbsoluteRequestToTheFeedNamingAnotherHost",
                [](const QByteArray& feed, quint16) {
                    return "GET http://" + feed + "/static/overlay.css HTTP/1.1\r\nHost: example.com\r\n\r\n";
                },
                "HTTP/1.1 403"},
        Refused{"AbsoluteRequestToTheFeedWithTwoHosts",
                [](const QByteArray& feed, quint16) {
                    return "GET http://" + feed + "/static/overlay.css HTTP/1.1\r\nHost: " + feed +
                           "\r\nHost: example.com\r\n\r\n";
                },
                "HTTP/1.1 400"},
        Refused{"GetWithABody",
                [](const QByteArray& feed, quint16) {
                    const QByteArray hidden = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
                    return "GET http://" + feed + "/static/overlay.css HTTP/1.1\r\nHost: " + feed +
                           "\r\nContent-Length: " + QByteArray::number(hidden.size()) + "\r\n\r\n" + hidden;
                },
                "HTTP/1.1 403"},
        Refused{
            "OriginFormRequest",
            [](const QByteArray& feed, quint16) { return "GET /sim-overlay HTTP/1.1\r\nHost: " + feed + "\r\n\r\n"; },
            "HTTP/1.1 403"},
        Refused{"ChunkedBodyToTheFeed",
                [](const QByteArray& feed, quint16) {
                    return "POST http://" + feed + "/x HTTP/1.1\r\nHost: " + feed +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
                },
                "HTTP/1.1 400"},
        Refused{
            "GarbageWithABlankLine",
            [](auto&, quint16) { return QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 junk\r\n\r\n", 24); },
            "HTTP/1.1 400"},
        Refused{"AHugeHead",
                [](const QByteArray& feed, quint16) {
                    return "GET http://" + feed + "/sim-overlay HTTP/1.1\r\nX-Filler: " + QByteArray(64 * 1024, 'a');
                },
                "HTTP/1.1 400"},
        Refused{"GarbageWithoutEnd", [](auto&, quint16) { return QByteArray(300, '\x7f'); }, ""},
        Refused{"AHeadThatNeverEnds",
                [](const QByteArray& feed, quint16) { return "CONNECT " + feed + " HTTP/1.1\r\nHost: "; }, ""},
        Refused{"Nothing", [](auto&, quint16) { return QByteArray(); }, ""}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST_F(Relay, JudgesEveryRequestOnAKeptConnection) {
    // The body of an admitted request is passed on as a body, whatever it looks like; the
    // request after it, to another host, ends the connection before it reaches the proxy.
    const QByteArray hidden = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send("POST http://" + authority_ + "/static/overlay.css HTTP/1.1\r\nHost: " + authority_ +
                "\r\nContent-Length: " + QByteArray::number(hidden.size()) + "\r\n\r\n" + hidden);
    client.wait(has_whole_response);
    client.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_TRUE(client.wait().closed);
    settle(100);
    const QStringList seen = proxy_.requests();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.front(), QStringLiteral("POST http://%1/static/overlay.css").arg(QString::fromUtf8(authority_)));
    EXPECT_FALSE(seen.join(QLatin1Char('\n')).contains(QStringLiteral("example.com")))
        << seen.join(QLatin1Char('\n')).toStdString();
}

// A proxy that refuses a tunnel but keeps the connection reads whatever follows as requests of
// their own: were the answer to the GET taken for the tunnel's, the request for another host
// would reach it.
TEST_F(Relay, OpensATunnelOnlyAsAConnectionsFirstRequest) {
    proxy_.refuse_tunnels_staying_open();
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send(get("/static/overlay.css") + connect_to(authority_));
    if (!client.wait(has_whole_response).closed) {
        client.send("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
    }
    const Exchange& answer = client.wait();
    EXPECT_TRUE(answer.closed);
    EXPECT_FALSE(answer.received.contains("403")) << answer.received.right(300).toStdString();
    settle(100);
    // The GET may or may not have gone out before the connection ended; nothing else did.
    const QStringList seen = proxy_.requests();
    const QString first = QStringLiteral("GET http://%1/static/overlay.css").arg(QString::fromUtf8(authority_));
    EXPECT_TRUE(seen.isEmpty() || seen == QStringList{first}) << seen.join(QLatin1Char('\n')).toStdString();
}

TEST_F(Relay, IdleConnectionsDoNotKeepTheFeedOut) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Client>(relay_->serverPort()));
        ASSERT_TRUE(idle.back()->connected());
    }
    settle(50);
    EXPECT_LE(relay_->open_connections(), 8);
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send(get("/static/overlay.css"));
    EXPECT_TRUE(client.wait(has_whole_response).received.startsWith("HTTP/1.1 200"));
    // The idle ones end with the head time-out; the relay keeps nothing of them.
    idle.clear();
    EXPECT_TRUE(wait_until([&] { return relay_->open_connections() <= 1; }, 5000));
}

// The engine keeps its connections open after their answers, for every profile, and the relay
// is its only proxy: when every place is taken, the one kept quiet the longest since its answer
// makes room. One still waiting for its answer does not.
TEST_F(Relay, ConnectionsKeptAfterTheirAnswersMakeRoom) {
    struct Case {
        const char* name;
        Fault fault;
        bool room;
    };
    for (const Case& c :
         {Case{"answered", Fault::none, true}, Case{"awaiting their answers", Fault::hold_responses, false}}) {
        SCOPED_TRACE(c.name);
        feed_.set_fault(c.fault);
        feed_.clear_requests();
        RelayLimits limits = quick_limits();
        limits.head_timeout_ms = 20000;
        limits.rest_after_ms = 200;
        start_relay(limits);
        std::vector<std::unique_ptr<Client>> kept;
        for (int i = 0; i < limits.max_connections; ++i) {
            kept.push_back(std::make_unique<Client>(relay_->serverPort()));
            ASSERT_TRUE(kept.back()->connected());
            kept.back()->send(get("/sim-overlay"));
            if (c.fault == Fault::none) {
                ASSERT_TRUE(served(kept.back()->wait(has_whole_response).received, 1));
            }
        }
        ASSERT_TRUE(wait_until([&] { return feed_.requests().size() == limits.max_connections; }, 5000));
        settle(limits.rest_after_ms + 200);
        Client next(relay_->serverPort());
        // A refused one may be gone before it is seen connected.
        if (next.connected()) next.send(get("/static/overlay.css"));
        const Exchange& answer = next.wait(has_whole_response);
        EXPECT_EQ(served(answer.received, 1), c.room) << answer.received.left(100).toStdString();
        settle(100);
        const auto closed = std::count_if(kept.begin(), kept.end(), [](const auto& k) { return k->exchange().closed; });
        EXPECT_EQ(closed, c.room ? 1 : 0);
        if (c.room) {
            EXPECT_TRUE(kept.front()->exchange().closed) << "the one quiet the longest";
        }
    }
    feed_.set_fault(Fault::none);
}

// An origin that answers every request on a connection with the same bytes, as far as a test
// wants it to: whole, or stopping in the middle of an answer that goes on.
class ScriptedOrigin : public QTcpServer {
public:
    explicit ScriptedOrigin(QByteArray answer) : answer_(std::move(answer)) {}
    QByteArray authority() const { return "127.0.0.1:" + QByteArray::number(serverPort()); }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray& read = heads_[socket];
            read += socket->readAll();
            for (qsizetype end = read.indexOf("\r\n\r\n"); end >= 0; end = read.indexOf("\r\n\r\n")) {
                read.remove(0, end + 4);
                socket->write(answer_);
            }
        });
    }

private:
    QByteArray answer_;
    QHash<QTcpSocket*, QByteArray> heads_;
};

struct Place {
    const char* name;
    bool tunnel;        // the kept connections are tunnels; otherwise each has one request answered
    QByteArray answer;  // the origin's answer to every request
    int rest_after_ms;  // against 600 ms of quiet before the next connection comes
    bool room;          // whether that one finds room, in the place of the quietest
};

class RelayPlaces : public ::testing::TestWithParam<Place> {};

// Every place taken: a connection counts as resting, and makes room, only once it has been
// quiet for a while, a tunnel as well as a kept connection (a tunnel's answers cannot be seen,
// so its quiet alone counts), and never while an answer it carries is still coming.
TEST_P(RelayPlaces, ARestingConnectionMakesRoom) {
    const Place& c = GetParam();
    ScriptedOrigin origin(c.answer);
    ASSERT_TRUE(origin.listen(QHostAddress::LocalHost));
    const QByteArray authority = origin.authority();
    const QByteArray request = "GET http://" + authority + "/x HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    RelayLimits limits = quick_limits();
    limits.max_connections = 4;
    limits.head_timeout_ms = 20000;
    limits.rest_after_ms = c.rest_after_ms;
    ScriptedRoute route(RouteAnswer::direct());
    FeedRelay relay("http://" + authority.toStdString(), route.query(), limits);
    ASSERT_TRUE(relay.listen_on_loopback());

    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < limits.max_connections; ++i) {
        kept.push_back(std::make_unique<Client>(relay.serverPort()));
        ASSERT_TRUE(kept.back()->connected());
        kept.back()->send(c.tunnel ? connect_to(authority) : request);
        const QByteArray expected = c.tunnel ? QByteArray("HTTP/1.1 200 Connection established\r\n\r\n") : c.answer;
        ASSERT_EQ(kept.back()->wait([&](const QByteArray& b) { return b.size() >= expected.size(); }).received,
                  expected);
    }
    settle(600);
    Client next(relay.serverPort());
    next.send(request);  // sent once connected; a refused one may be gone before it is seen so
    const Exchange& answer = next.wait([&](const QByteArray& b) { return b.size() >= c.answer.size(); });
    EXPECT_EQ(answer.received == c.answer, c.room) << answer.received.left(100).toStdString();
    const auto closed = [&] {
        return std::count_if(kept.begin(), kept.end(), [](const auto& k) { return k->exchange().closed; });
    };
    if (c.room) (void)wait_until([&] { return closed() > 0; }, 5000);
    settle(100);
    EXPECT_EQ(closed(), c.room ? 1 : 0);
    if (c.room) {
        EXPECT_TRUE(kept.front()->exchange().closed) << "the one quiet the longest";
    }
}

const QByteArray WHOLE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPlaces,
    ::testing::Values(Place{"QuietTunnels", true, WHOLE, 300, true},
                      Place{"TunnelsQuietTooBriefly", true, WHOLE, 60000, false},
                      Place{"EndedAnswers", false, WHOLE, 300, true},
                      Place{"EndedChunkedAnswers", false,
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 300, true},
                      Place{"EndedAnswersQuietTooBriefly", false, WHOLE, 60000, false},
                      Place{"AnswersStillComingByLength", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart",
                            300, false},
                      Place{"AnswersStillComingInChunks", false,
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n", 300, false},
                      Place{"AnswersThatEndWithTheirConnection", false, "HTTP/1.1 200 OK\r\n\r\npart", 300, false}),
    [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// A tunnel quiet either way for long is ended; one in use is not.
TEST_F(RelayDirect, QuietTunnelsEnd) {
    RelayLimits limits = quick_limits();
    limits.tunnel_quiet_ms = 2000;
    start_relay(limits);
    Client quiet(relay_->serverPort());
    Client busy(relay_->serverPort());
    for (Client* tunnel : {&quiet, &busy}) {
        ASSERT_TRUE(tunnel->connected());
        tunnel->send(connect_to(authority_));
        ASSERT_TRUE(tunnel->wait([](const QByteArray& b) { return b.contains("\r\n\r\n"); })
                        .received.startsWith("HTTP/1.1 200"));
    }
    const QByteArray through = "GET /static/overlay.css HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";
    int answers = 1;
    // Twice as long as the quiet allowed, the busy one used all along.
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 2 * limits.tunnel_quiet_ms) {
        busy.send(through);
        ++answers;
        ASSERT_TRUE(served(busy.wait([&](const QByteArray& b) { return served(b, answers); }).received, answers));
        settle(100);
    }
    EXPECT_TRUE(quiet.wait({}, 5000).closed);
    EXPECT_TRUE(quiet.exchange().received.endsWith("\r\n\r\n"));  // nothing but the tunnel's answer
    EXPECT_FALSE(busy.exchange().closed);
}

struct UpstreamFault {
    const char* name;
    QByteArray proxy_status;  // empty: the system's proxy cannot be reached at all
    bool tunnel;
    const char* answer;
};

class RelayUpstream : public Relay, public ::testing::WithParamInterface<UpstreamFault> {};

// A proxy that wants credentials or refuses the feed, or is not there: the engine's load
// fails. A refused tunnel is a bad gateway; a refused request gets the proxy's own answer.
TEST_P(RelayUpstream, FailsTheFeedsRequest) {
    const UpstreamFault& c = GetParam();
    if (c.proxy_status.isEmpty()) {
        QTcpServer gone;
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
        const quint16 port = gone.serverPort();
        gone.close();
        route_.set(RouteAnswer::through(QStringLiteral("127.0.0.1"), port));
    } else {
        proxy_.refuse_with(c.proxy_status);
    }
    const Exchange answer = send(c.tunnel ? connect_to(authority_) : get("/sim-overlay"));
    EXPECT_TRUE(answer.received.startsWith(c.answer)) << answer.received.left(100).toStdString();
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(feed_.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayUpstream,
                         ::testing::Values(UpstreamFault{"TunnelNeedsCredentials", "407 Proxy Authentication Required",
                                                         true, "HTTP/1.1 502"},
                                           UpstreamFault{"RequestNeedsCredentials", "407 Proxy Authentication Required",
                                                         false, "HTTP/1.1 407"},
                                           UpstreamFault{"TunnelForbidden", "403 Forbidden", true, "HTTP/1.1 502"},
                                           UpstreamFault{"TunnelToAProxyThatIsNotThere", {}, true, "HTTP/1.1 502"},
                                           UpstreamFault{"RequestToAProxyThatIsNotThere", {}, false, "HTTP/1.1 502"}),
                         [](const ::testing::TestParamInfo<UpstreamFault>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Relay, BadInputAtLengthLeavesNothingBehind) {
    const std::vector<QByteArray> bad = {
        connect_to("example.com:443"),
        QByteArray(20 * 1024, 'x'),
        "GET http://" + authority_ + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        QByteArray("\x00\x01\x02\r\n\r\n", 7),
    };
    const auto round = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            std::vector<std::unique_ptr<Client>> clients;
            for (const QByteArray& bytes : bad) {
                clients.push_back(std::make_unique<Client>(relay_->serverPort()));
                clients.back()->send(bytes);
            }
            for (auto& client : clients) client->wait();
            // And one that goes away in the middle of its head.
            Client gone(relay_->serverPort());
            if (gone.connected()) {
                gone.send("CONNECT " + authority_);
                settle(5);
            }
        }
        EXPECT_TRUE(wait_until([&] { return relay_->open_connections() == 0; }, 5000));
        settle(50);
    };
    round(50);  // warms up allocators and caches
    const qsizetype children = relay_->children().size();
    const qint64 before = measure_process_tree(static_cast<int>(getpid())).pss_kib;
    round(400);
    const qint64 after = measure_process_tree(static_cast<int>(getpid())).pss_kib;
    std::printf("PSS before %lld KiB, after 1600 more bad connections and 400 abandoned %lld KiB\n",
                static_cast<long long>(before), static_cast<long long>(after));
    // Each connection holds tens of KiB while open; kept ones would show as many MiB here.
    EXPECT_LT(after - before, 16 * 1024);
    EXPECT_EQ(relay_->children().size(), children);
    EXPECT_TRUE(proxy_.requests().isEmpty()) << proxy_.requests().join(QLatin1Char('\n')).toStdString();

    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send(get("/static/overlay.css"));
    EXPECT_TRUE(client.wait(has_whole_response).received.startsWith("HTTP/1.1 200"));
}

// The program's way out: the relay on a thread of its own, made before the application object
// would be, its route asked only once it is told to begin, on neither its serving thread nor
// this one: while a question is out, an open tunnel is served, and a new connection after a
// network change waits for its answer.
TEST(RelayThread, AsksOffItsServingThreadAndEndsCleanly) {
    FeedServer feed(KEY);
    ASSERT_TRUE(feed.listen());
    feed.set_host(FEED_NAME);
    TestProxy proxy({{FEED_NAME, QStringLiteral("127.0.0.1")}});
    ASSERT_TRUE(proxy.listen_on_loopback());
    const QByteArray authority = FEED_NAME.toUtf8() + ':' + QByteArray::number(feed.port());
    const QByteArray request =
        "GET " + feed.origin().toUtf8() + "/static/overlay.css HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    ScriptedRoute route(RouteAnswer::through(QStringLiteral("127.0.0.1"), proxy.serverPort()));
    auto way_out = std::make_unique<FeedRoute>(feed.origin().toStdString(), route.query());
    ASSERT_NE(way_out->relay_port(), 0);
    settle(200);
    EXPECT_EQ(route.asked(), 0);
    way_out->begin_asking();
    ASSERT_TRUE(wait_until([&] { return way_out->routes_taken() == 1; }, 5000));
    EXPECT_NE(route.thread(), QThread::currentThread());

    Client tunnel(way_out->relay_port());
    ASSERT_TRUE(tunnel.connected());
    tunnel.send(connect_to(authority));
    ASSERT_TRUE(
        tunnel.wait([](const QByteArray& b) { return b.contains("\r\n\r\n"); }).received.startsWith("HTTP/1.1 200"));
    route.hold();
    way_out->network_changed();
    ASSERT_TRUE(wait_until([&] { return route.asked() == 2; }, 5000));
    Client client(way_out->relay_port());
    ASSERT_TRUE(client.connected());
    client.send(request);  // waits for the new network's route
    tunnel.send("GET /static/overlay.css HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_TRUE(tunnel.wait([](const QByteArray& b) { return b.count("HTTP/1.1 200") == 2 && b.contains(".panel"); })
                    .received.contains(".panel"));
    EXPECT_TRUE(client.exchange().received.isEmpty());
    EXPECT_EQ(way_out->routes_taken(), 1);
    route.release();
    EXPECT_TRUE(client.wait(has_whole_response).received.startsWith("HTTP/1.1 200"));
    EXPECT_EQ(way_out->routes_taken(), 2);
    way_out.reset();
    EXPECT_TRUE(tunnel.wait().closed);
}

// The program's end: a question still out (automatic proxy detection can take tens of seconds)
// holds up neither the relay's thread nor the one ending the way out, and is left to its thread,
// as its answer goes nowhere. Proven by order: the way out has ended while the question is still
// held, and only then is it let through.
TEST(RelayThread, EndsWithAQuestionStillOut) {
    for (const bool out : {true, false}) {
        SCOPED_TRACE(out ? "a question out" : "the last one answered");
        ScriptedRoute route(RouteAnswer::direct());
        auto way_out = std::make_unique<FeedRoute>("http://127.0.0.1:9", route.query());
        ASSERT_NE(way_out->relay_port(), 0);
        if (out) route.hold();
        way_out->begin_asking();
        ASSERT_TRUE(wait_until([&] { return route.asked() == 1; }, 5000));
        if (!out) {
            ASSERT_TRUE(wait_until([&] { return way_out->routes_taken() == 1; }, 5000));
        }
        const RouteAsking asking = way_out->asking();
        std::future<void> ended = std::async(std::launch::async, [&] { way_out.reset(); });
        const bool ended_while_held = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        route.release();
        ended.wait();
        EXPECT_TRUE(ended_while_held);
        EXPECT_EQ(asking.question_out(), out);
    }
}

// The program's way out hears of a network change from the interface thread: the connection the
// surface's load makes right after it finds the old network's route stale, and goes through the
// proxy that the new network's answer names.
TEST(RelayThread, TheConnectionRightAfterANetworkChangeTakesTheNewRoute) {
    FeedServer feed(KEY);
    ASSERT_TRUE(feed.listen());
    TestProxy proxy;
    ASSERT_TRUE(proxy.listen_on_loopback());
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(feed.port());
    const QByteArray request =
        "GET " + feed.origin().toUtf8() + "/static/overlay.css HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    ScriptedRoute route(RouteAnswer::direct());
    FeedRoute way_out(feed.origin().toStdString(), route.query());
    ASSERT_NE(way_out.relay_port(), 0);
    way_out.begin_asking();
    ASSERT_TRUE(wait_until([&] { return way_out.routes_taken() == 1; }, 5000));

    route.hold();
    route.set(RouteAnswer::through(QStringLiteral("127.0.0.1"), proxy.serverPort()));
    way_out.network_changed();
    Client client(way_out.relay_port());
    ASSERT_TRUE(client.connected());
    client.send(request);
    ASSERT_TRUE(wait_until([&] { return route.asked() == 2; }, 5000));
    settle(300);
    EXPECT_TRUE(client.exchange().received.isEmpty()) << client.exchange().received.left(100).toStdString();
    route.release();
    EXPECT_TRUE(served(client.wait(has_whole_response).received, 1));
    EXPECT_EQ(proxy.requests(), QStringList{QStringLiteral("GET %1/static/overlay.css").arg(feed.origin())});
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
