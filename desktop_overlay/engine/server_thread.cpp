// A server with a thread and an event loop of its own, which can start before the
// application object exists: the feed relay in the program, test servers in the tests.
#include "desktop_overlay/engine/server_thread.h"

#include <QCoreApplication>

#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

namespace pelmora {
namespace {
std::mutex application_mutex;
std::condition_variable application_made;
bool application_exists = false;

void note_application() {
    {
        std::lock_guard lock(application_mutex);
        application_exists = true;
    }
    application_made.notify_all();
}
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(note_application)

namespace {
class ServingThread : public QThread {
public:
    ServingThread(ServerThread::Factory make, std::promise<quint16> ready)
        : make_(std::move(make)), ready_(std::move(ready)) {}

    void stop() {
        {
            std::lock_guard lock(application_mutex);
            stopping_ = true;
        }
        application_made.notify_all();
        quit();
    }

protected:
    void run() override {
        std::unique_ptr<QTcpServer> server = make_();
        ready_.set_value(server ? server->serverPort() : 0);
        if (!server) return;
        // An event loop refuses to run before the application object exists. The socket
        // listens already; connections wait in its backlog until then.
        {
            std::unique_lock lock(application_mutex);
            application_made.wait(lock, [this] { return application_exists || stopping_; });
            if (stopping_) return;
        }
        exec();
    }

private:
    ServerThread::Factory make_;
    std::promise<quint16> ready_;
    bool stopping_ = false;  // guarded by application_mutex
};
}  // namespace

ServerThread::ServerThread(Factory make) {
    std::promise<quint16> ready;
    std::future<quint16> port = ready.get_future();
    thread_ = std::make_unique<ServingThread>(std::move(make), std::move(ready));
    thread_->start();
    port_ = port.get();
}

ServerThread::~ServerThread() {
    static_cast<ServingThread*>(thread_.get())->stop();
    thread_->wait();
}

}  // namespace pelmora
