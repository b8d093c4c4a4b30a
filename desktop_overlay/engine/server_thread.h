#pragma once

// A server with a thread and an event loop of its own, which can start before the
// application object exists: the feed relay in the program, test servers in the tests.

#include <QTcpServer>
#include <QThread>

#include <functional>
#include <memory>

namespace pelmora {

// Runs a server on a thread of its own, with its own event loop: it can start before the
// application object exists, and it answers whatever the interface thread is doing.
class ServerThread {
public:
    // Makes the server, listening, on the new thread; nullptr when it cannot listen.
    using Factory = std::function<std::unique_ptr<QTcpServer>()>;
    explicit ServerThread(Factory make);  // returns once the server listens, or could not
    ~ServerThread();                      // the server ends on its own thread
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    quint16 port() const { return port_; }  // 0 when the server could not listen

private:
    std::unique_ptr<QThread> thread_;
    quint16 port_ = 0;
};

}  // namespace pelmora
