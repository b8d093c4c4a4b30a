// The engine's switches that close every route out of the browser but the one through the feed
// relay, and the program's arguments that carry them to the engine.
#include "desktop_overlay/engine/engine_closure.h"

#include <QString>

#include <utility>

namespace pelmora {

QStringList engine_switches(quint16 relay_port) {
    QStringList switches;
    if (relay_port != 0) {
        switches << QStringLiteral("--proxy-server=http://127.0.0.1:%1").arg(relay_port);
    } else {
        // A proxy whose name never resolves: a connection through it fails before a byte
        // leaves, and the engine never falls back to a direct one.
        switches << QStringLiteral("--proxy-server=http://proxy.invalid:1");
    }
    // "<-loopback>" ends the implicit bypass of loopback addresses: other local ports go to the
    // relay (and are refused) as well.
    switches << QStringLiteral("--proxy-bypass-list=<-loopback>");
    // No name reaches a resolver: the relay resolves the feed's. The rule covers address
    // literals too, so the relay's own address is let through.
    QString resolver = QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND");
    if (relay_port != 0) resolver += QStringLiteral(", EXCLUDE 127.0.0.1");
    switches << resolver
             // WebRTC may use only proxied connections, which fail for everything but the feed.
             << QStringLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")
             // QUIC (and WebTransport over it) would leave over UDP.
             << QStringLiteral("--disable-quic");
    return switches;
}

EngineArguments::EngineArguments(const char* program, std::string_view origin, RouteQuery query)
    : route_(origin, std::move(query)) {
    storage_.emplace_back(program);
    storage_.emplace_back("--webEngineArgs");
    for (const QString& option : engine_switches(route_.relay_port())) storage_.push_back(option.toStdString());
    for (std::string& item : storage_) pointers_.push_back(item.data());
    argc_ = static_cast<int>(storage_.size());
    pointers_.push_back(nullptr);
}

}  // namespace pelmora
