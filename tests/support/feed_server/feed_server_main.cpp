// Serves the sample feed for demos and checks: prints the private link, then pushes a little
// live data until stopped. On 127.0.0.1 over HTTP by default; with --tls, over TLS with a
// certificate for --host from an authority made for this run alone, whose certificate (PEM) is
// printed after the links for a client to trust.
#include "tests/support/feed_server/feed_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <stdexcept>

// Settles key, address and host from the options, builds one FeedServer with or without a TLS
// identity, hooks up the optional log, and only then listens, prints the links and enters the
// event loop, where a timer pushes sample data. Each check that returns 1 comes before the first
// link is printed, so a reader of standard output sees no link from a start that failed this way.
// The server is declared before the timer and so outlives it, and both live until the event loop
// has returned.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local sample feed server"));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"), QStringLiteral("Port to listen on (0 picks one)."),
                                         QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption address_option(QStringLiteral("address"), QStringLiteral("Address to listen on."),
                                            QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption host_option(QStringLiteral("host"),
                                         QStringLiteral("Host name in the links (default: the address)."),
                                         QStringLiteral("host"));
    const QCommandLineOption tls_option(QStringLiteral("tls"),
                                        QStringLiteral("Serve over TLS; print the authority's certificate."));
    const QCommandLineOption key_option(QStringLiteral("key"), QStringLiteral("The 43-character key to accept."),
                                        QStringLiteral("key"));
    const QCommandLineOption log_option(
        QStringLiteral("log"),
        QStringLiteral("Print what clients do on standard error: requests, socket keys checked, TLS alerts."));
    parser.addOptions({port_option, address_option, host_option, tls_option, key_option, log_option});
    // process() ends the program itself on --help or on an option it does not know, so the code
    // below sees only options that were parsed.
    parser.process(app);

    QString key = parser.value(key_option);
    if (key.isEmpty()) key = pelmora::test::random_feed_key();
    const QHostAddress address(parser.value(address_option));
    // isSet() decides, not the value: an explicit empty --host does not fall back to the address
    // but is refused just below.
    const QString host = parser.isSet(host_option) ? parser.value(host_option) : parser.value(address_option);
    // QHostAddress takes numeric addresses only, so a name such as "localhost" gives a null
    // address and ends here.
    if (address.isNull() || host.isEmpty()) {
        std::fprintf(stderr, "feed_server: no address %s or no host name\n", qPrintable(parser.value(address_option)));
        return 1;
    }
    std::unique_ptr<pelmora::test::FeedServer> server;
    // Stays empty without --tls, so the last printf below then adds nothing to the output.
    QByteArray authority;
    if (parser.isSet(tls_option)) {
        try {
            pelmora::test::AuthorityIdentity made = pelmora::test::make_authority_identity(host);
            server = std::make_unique<pelmora::test::FeedServer>(key, made.identity);
            authority = made.authority;
        } catch (const std::runtime_error& failure) {
            std::fprintf(stderr, "feed_server: %s\n", failure.what());
            return 1;
        }
    } else {
        server = std::make_unique<pelmora::test::FeedServer>(key);
    }
    server->set_host(host);
    if (parser.isSet(log_option)) {
        // Paths and methods only: the key travels in no request line.
        QObject::connect(server.get(), &pelmora::test::FeedServer::requestReceived, server.get(),
                         [](const pelmora::test::ReceivedRequest& request) {
                             std::fprintf(stderr, "request: %s %s%s\n", qPrintable(request.method),
                                          qPrintable(request.path), request.upgrade ? " (socket)" : "");
                         });
        QObject::connect(server.get(), &pelmora::test::FeedServer::socketKeyChecked, server.get(), [](bool accepted) {
            std::fprintf(stderr, "socket: %s\n", accepted ? "the key accepted" : "another key refused");
        });
        QObject::connect(server.get(), &pelmora::test::FeedServer::tlsAlertReceived, server.get(),
                         [](const QString& description) {
                             std::fprintf(stderr, "TLS alert from a client: %s\n", qPrintable(description.trimmed()));
                         });
    }
    bool port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    // The checks run from left to right: "80a" or "-1" fails to parse, and 70000 parses but is
    // stopped by the range check, since the cast to 16 bits would turn it into 4464. Port 0 passes
    // and lets the system choose.
    if (!port_ok || port > 65535 || !server->listen(static_cast<quint16>(port), address)) {
        std::fprintf(stderr, "feed_server: cannot listen on %s port %s\n", qPrintable(address.toString()),
                     qPrintable(parser.value(port_option)));
        return 1;
    }
    std::printf("%s\n", qPrintable(server->page_url(QString(), QStringLiteral("key=") + key)));
    std::printf("%s\n", qPrintable(server->page_url(QStringLiteral("demo=1"))));
    std::printf("%s", authority.constData());
    // Standard output is fully buffered when it goes to a pipe, and the event loop may run without
    // end, so a program waiting for the links would not get them without this flush.
    std::fflush(stdout);

    QTimer ticker;
    double t = 0;
    QObject::connect(&ticker, &QTimer::timeout, server.get(), [&] {
        // Half a second for each 500 ms tick, so t follows the running time in seconds: the first
        // push is for 0.5, the third for 1.5.
        t += 0.5;
        server->push_data(pelmora::test::sample_session_data(t));
    });
    ticker.start(500);
    return app.exec();
}
