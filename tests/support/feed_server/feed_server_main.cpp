// Serves the sample feed on 127.0.0.1 for demos: prints the private link, then pushes a
// little live data until stopped.
#include "tests/support/feed_server/feed_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local sample feed server"));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0 picks one)."),
                                         QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption key_option(QStringLiteral("key"), QStringLiteral("The 43-character key to accept."),
                                        QStringLiteral("key"));
    parser.addOptions({port_option, key_option});
    parser.process(app);

    QString key = parser.value(key_option);
    if (key.isEmpty()) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
        for (int i = 0; i < 43; ++i) key += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(64)]);
    }
    bool port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    pelmora::test::FeedServer server(key);
    if (!port_ok || port > 65535 || !server.listen(static_cast<quint16>(port))) {
        std::fprintf(stderr, "feed_server: cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value(port_option)));
        return 1;
    }
    std::printf("%s\n", qPrintable(server.page_url(QString(), QStringLiteral("key=") + key)));
    std::printf("%s\n", qPrintable(server.page_url(QStringLiteral("demo=1"))));
    std::fflush(stdout);

    QTimer ticker;
    double t = 0;
    QObject::connect(&ticker, &QTimer::timeout, &server, [&] {
        t += 0.5;
        server.push_data(pelmora::test::sample_session_data(t));
    });
    ticker.start(500);
    return app.exec();
}
