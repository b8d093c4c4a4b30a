// The relay's memory after crowds of local connections, seen from inside its process: the
// resident size and the heap in use 2 s after each crowd has gone, so that what the allocator
// keeps from the high-water mark of the relay's places can be told from what a leak would add
// with every crowd. A crowd is `connections` idle connections (default 300) opened one after
// another by a local program, each new one making room for the oldest once every place is
// taken, held 13 s and closed. Then a crowd that fills every place to what one connection may
// hold: tunnels whose clients read nothing while the feed sends without end. The feed and the
// local program are plain sockets, the feed in a process of its own, so that the figures are
// the relay's.
#include <QCoreApplication>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_overlay/engine/feed_relay.h"
#include "tests/support/event_loop.h"

namespace {

using namespace pelmora;

long long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

long long heap_in_use_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>((info.uordblks + info.hblkhd) / 1024);
}

void report(const std::string& when, const FeedRelay& relay) {
    std::printf("%-28s RSS %7lld KiB, heap in use %7lld KiB, open connections %d\n", when.c_str(), resident_kib(),
                heap_in_use_kib(), relay.open_connections());
    std::fflush(stdout);
}

// A feed in a child process that sends every connection bytes without end, as fast as they are
// read; its port comes back through a pipe.
quint16 start_endless_feed(pid_t& child) {
    int ports[2];
    if (pipe(ports) != 0) return 0;
    child = fork();
    if (child != 0) {
        close(ports[1]);
        quint16 port = 0;
        if (read(ports[0], &port, sizeof port) != sizeof port) port = 0;
        close(ports[0]);
        return port;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        _exit(1);
    const quint16 port = ntohs(address.sin_port);
    (void)!write(ports[1], &port, sizeof port);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([fd] {
            static const std::string block(64 * 1024, 'x');
            while (send(fd, block.data(), block.size(), 0) > 0) {}
            close(fd);
        }).detach();
    }
}

int connect_to(quint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A local program's crowd: each connection sends `first_bytes` and reads nothing.
void crowd(quint16 port, int connections, const std::string& first_bytes, int hold_ms, std::atomic<bool>& done) {
    std::vector<int> open;
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        if (!first_bytes.empty()) (void)!write(fd, first_bytes.data(), first_bytes.size());
        open.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    for (const int fd : open) close(fd);
    done = true;
}

// Runs a crowd on a thread of its own while the relay serves on this one; `while_held` sees the
// relay once the crowd has been held for a while.
void run_crowd(FeedRelay& relay, int connections, const std::string& first_bytes,
               const std::function<void()>& while_held = {}) {
    std::atomic<bool> done{false};
    std::thread program(crowd, relay.serverPort(), connections, first_bytes, 13000, std::ref(done));
    if (while_held) {
        pelmora::test::settle(10000);
        while_held();
    }
    pelmora::test::wait_until([&] { return done.load(); }, 120000);
    program.join();
    pelmora::test::settle(2000);
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 300;
    pid_t feed = 0;
    const quint16 feed_port = start_endless_feed(feed);
    if (feed_port == 0) return 1;
    QCoreApplication app(argc, argv);
    const std::string authority = "127.0.0.1:" + std::to_string(feed_port);
    RelayLimits limits;
    if (argc > 2) limits.max_buffered = std::atoll(argv[2]) * 1024;
    FeedRelay relay("http://" + authority, [](std::string_view) { return RouteAnswer::direct(); }, limits);
    if (!relay.listen_on_loopback()) return 1;
    pelmora::test::settle(500);
    report("start", relay);
    int round = 0;
    for (; round < 3; ++round) {
        run_crowd(relay, connections, {});
        report("after idle crowd " + std::to_string(round + 1), relay);
    }
    const std::string tunnel = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    long long full = 0;
    const long long before = heap_in_use_kib();
    run_crowd(relay, 64, tunnel, [&] {
        full = heap_in_use_kib();
        report("64 full tunnels, held", relay);
    });
    report("after the full tunnels", relay);
    std::printf("one full tunnel holds about %lld KiB of heap\n", (full - before) / 64);
    for (; round < 5; ++round) {
        run_crowd(relay, connections, {});
        report("after idle crowd " + std::to_string(round + 1), relay);
    }
    malloc_trim(0);
    report("after malloc_trim", relay);
    kill(feed, SIGKILL);
    waitpid(feed, nullptr, 0);
    return 0;
}
