// The feed relay seen from the network: what a local program or the engine sends to its port,
// what reaches the system's proxy (a test proxy that alone can reach the feed by its name),
// and what comes back.
#include <QCoreApplication>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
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

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(feed_.listen());
        feed_.set_host(FEED_NAME);
        ASSERT_TRUE(proxy_.listen_on_loopback());
        authority_ = FEED_NAME.toUtf8() + ':' + QByteArray::number(feed_.port());
        start_relay(proxy_.serverPort());
    }

    void start_relay(quint16 proxy_port) {
        RelayLimits limits;
        limits.head_timeout_ms = 500;
        limits.max_connections = 8;
        relay_ = std::make_unique<FeedRelay>(feed_.origin().toStdString(),
                                             SystemProxy{QStringLiteral("127.0.0.1"), proxy_port}, limits);
        ASSERT_TRUE(relay_->listen_on_loopback());
    }

    QByteArray get(const QByteArray& path) const {
        return "GET http://" + authority_ + path + " HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";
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
    std::unique_ptr<FeedRelay> relay_;
    QByteArray authority_;
};

TEST_F(Relay, CarriesTheFeedsRequestsThroughTheSystemProxyOneByOne) {
    Client client(relay_->serverPort());
    ASSERT_TRUE(client.connected());
    client.send(get("/static/overlay.css"));
    const Exchange& first = client.wait(has_whole_response);
    ASSERT_TRUE(first.received.startsWith("HTTP/1.1 200")) << first.received.left(200).toStdString();
    EXPECT_TRUE(first.received.contains(".panel")) << "the sample feed's style sheet";

    // A kept connection: the next request is judged and carried too.
    client.send(get("/static/overlay.js"));
    ASSERT_TRUE(client
                    .wait([](const QByteArray& bytes) {
                        return bytes.count("HTTP/1.1 200") == 2 &&
                               has_whole_response(bytes.mid(bytes.lastIndexOf("HTTP/1.1 200")));
                    })
                    .received.count("HTTP/1.1 200") == 2);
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

QByteArray connect_to(const QByteArray& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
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
        start_relay(port);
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

// The relay on its own thread, as the program runs it: made before any application object.
TEST(RelayThread, ServesFromItsOwnThreadAndEndsCleanly) {
    FeedServer feed(KEY);
    ASSERT_TRUE(feed.listen());
    feed.set_host(FEED_NAME);
    TestProxy proxy({{FEED_NAME, QStringLiteral("127.0.0.1")}});
    ASSERT_TRUE(proxy.listen_on_loopback());
    const std::string origin = feed.origin().toStdString();
    const SystemProxy upstream{QStringLiteral("127.0.0.1"), proxy.serverPort()};
    auto thread = std::make_unique<ServerThread>([&] {
        auto relay = std::make_unique<FeedRelay>(origin, upstream);
        if (!relay->listen_on_loopback()) relay.reset();
        return relay;
    });
    ASSERT_NE(thread->port(), 0);
    Client client(thread->port());
    ASSERT_TRUE(client.connected());
    client.send("GET " + feed.origin().toUtf8() + "/static/overlay.css HTTP/1.1\r\nHost: " + FEED_NAME.toUtf8() + ':' +
                QByteArray::number(feed.port()) + "\r\n\r\n");
    EXPECT_TRUE(client.wait(has_whole_response).received.startsWith("HTTP/1.1 200"));
    thread.reset();
    EXPECT_TRUE(client.wait().closed);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
