// The engine's switches that close every route out of the browser but the one to the feed
// origin, and the program's arguments that carry them to the engine.
#include "desktop_overlay/engine/engine_closure.h"

#include <QString>

#include <optional>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/policy/feed_endpoint.h"

namespace pelmora {

QStringList engine_switches(std::string_view origin, quint16 relay_port) {
    // The feed origin is checked when the build is configured; one that cannot be read is let
    // through nowhere.
    const std::optional<FeedEndpoint> feed = feed_endpoint(origin);
    const QString host = feed ? qt_text(feed->host) : QString();
    QStringList switches;
    if (relay_port == 0) {
        // A proxy whose name never resolves: a connection through it fails before a byte
        // leaves, and the engine never falls back to a direct one.
        switches << QStringLiteral("--proxy-server=http://proxy.invalid:1");
        // Only the feed origin goes direct; "<-loopback>" ends the implicit bypass of loopback
        // addresses, so other local ports are proxied (and fail) as well.
        QString bypass = QStringLiteral("--proxy-bypass-list=<-loopback>");
        if (feed) bypass += QStringLiteral(";%1:%2").arg(host, qt_text(feed->port));
        switches << bypass;
    } else {
        // Everything goes to the relay, which refuses all but the feed origin; nothing is
        // bypassed, loopback addresses included.
        switches << QStringLiteral("--proxy-server=http://127.0.0.1:%1").arg(relay_port)
                 << QStringLiteral("--proxy-bypass-list=<-loopback>");
    }
    // No name but the feed's reaches a resolver: no prefetch, no name carrying data. The rule
    // covers address literals too, so the relay's own address is let through; every
    // connection goes by way of the relay anyway.
    QString resolver = QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND");
    if (feed) resolver += QStringLiteral(", EXCLUDE %1").arg(host);
    if (relay_port != 0 && host != QLatin1String("127.0.0.1")) resolver += QStringLiteral(", EXCLUDE 127.0.0.1");
    switches << resolver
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
