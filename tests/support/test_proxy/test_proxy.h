#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTcpServer>

namespace pelmora::test {

// The variables through which a Linux system names its proxies; a test that sets its own
// removes them all first, so that the machine's own setting plays no part.
inline constexpr const char* PROXY_VARIABLES[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                                  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// A plain forwarding HTTP proxy, the system's proxy in tests: CONNECT to any host and port,
// and absolute-form requests, with names of its own that nothing else can resolve (a feed
// that only this proxy can reach). Notes the request line of every request it receives.
class TestProxy : public QTcpServer {
public:
    // `names` maps a host name to the address the proxy connects to for it.
    explicit TestProxy(QHash<QString, QString> names = {});

    bool listen_on_loopback();
    // "METHOD TARGET" of every request received so far, in order; safe from any thread.
    QStringList requests() const;
    // From now on every request is answered with this status line, e.g. "407 Proxy
    // Authentication Required", and goes nowhere.
    void refuse_with(const QByteArray& status);
    // From now on a CONNECT is answered "403 Forbidden", after the answers to the requests
    // before it, and the connection stays open: what the client sends next is read as
    // further requests, and noted.
    void refuse_tunnels_staying_open();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class ProxyLink;
    void note(const QString& request);
    QByteArray refusal() const;
    bool refuses_tunnels() const;
    QString address_of(const QString& host) const { return names_.value(host.toLower(), host); }

    QHash<QString, QString> names_;
    mutable QMutex mutex_;
    QStringList requests_;
    QByteArray refusal_;
    bool refuses_tunnels_ = false;
};

}  // namespace pelmora::test
