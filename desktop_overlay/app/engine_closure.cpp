#include "desktop_overlay/app/engine_closure.h"

#include <QString>

#include "desktop_overlay/app/qt_text.h"

namespace pelmora {
namespace {

struct HostPort {
    QString host;
    QString port;
};

// The feed origin is checked when the build is configured: a scheme, "://", a host and
// perhaps a port, nothing else.
HostPort host_port(std::string_view origin) {
    const QString text = qt_text(origin);
    const qsizetype separator = text.indexOf(QStringLiteral("://"));
    const QString scheme = text.left(separator);
    QString authority = text.mid(separator + 3);
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) return {authority.left(colon), authority.mid(colon + 1)};
    return {authority, scheme == QLatin1String("http") ? QStringLiteral("80") : QStringLiteral("443")};
}

}  // namespace

QStringList engine_switches(std::string_view origin, quint16 relay_port) {
    const HostPort feed = host_port(origin);
    QStringList switches;
    if (relay_port == 0) {
        // A proxy whose name never resolves: a connection through it fails before a byte
        // leaves, and the engine never falls back to a direct one.
        switches << QStringLiteral("--proxy-server=http://proxy.invalid:1")
                 // Only the feed origin goes direct; "<-loopback>" ends the implicit bypass of
                 // loopback addresses, so other local ports are proxied (and fail) as well.
                 << QStringLiteral("--proxy-bypass-list=<-loopback>;%1:%2").arg(feed.host, feed.port);
    } else {
        // Everything goes to the relay, which refuses all but the feed origin; nothing is
        // bypassed, loopback addresses included.
        switches << QStringLiteral("--proxy-server=http://127.0.0.1:%1").arg(relay_port)
                 << QStringLiteral("--proxy-bypass-list=<-loopback>");
    }
    // No name but the feed's reaches a resolver: no prefetch, no name carrying data. The rule
    // covers address literals too, so the relay's own address is let through; every
    // connection goes by way of the relay anyway.
    QString resolvable = QStringLiteral("EXCLUDE %1").arg(feed.host);
    if (relay_port != 0 && feed.host != QLatin1String("127.0.0.1")) resolvable += QStringLiteral(", EXCLUDE 127.0.0.1");
    switches << QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND, %1").arg(resolvable)
             // WebRTC may use only proxied connections, which fail for everything but the feed.
             << QStringLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")
             // QUIC (and WebTransport over it) would leave over UDP.
             << QStringLiteral("--disable-quic");
    return switches;
}

EngineArguments::EngineArguments(const char* program, std::string_view origin) : route_(origin) {
    storage_.emplace_back(program);
    storage_.emplace_back("--webEngineArgs");
    for (const QString& option : engine_switches(origin, route_.relay_port())) storage_.push_back(option.toStdString());
    for (std::string& item : storage_) pointers_.push_back(item.data());
    argc_ = static_cast<int>(storage_.size());
    pointers_.push_back(nullptr);
}

}  // namespace pelmora
