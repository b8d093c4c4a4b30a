// The program's main job on a Linux desktop, shown for real (see x11_demo.h).
//
//   pelmora_x11_demo --output DIR   a scripted session on a desktop of the demo's own (Xvfb,
//                                   openbox, xcompmgr, trayer, GNOME Keyring on a bus of its
//                                   own) that writes pictures into DIR
//   pelmora_x11_demo --interactive  the program on the user's own desktop, until it is quit
#include "demo/x11_demo.h"

#include <signal.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "desktop_overlay/policy/feed_origin.h"

namespace pelmora::demo {

// The text and its newline go out in one write and are flushed at once, since stdout is
// block-buffered when it is a pipe or a file, and progress would otherwise show up late.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void require(bool condition, const std::string& what) {
    if (!condition) throw DemoFailed(what);
}

namespace {
// Zero until a signal comes, then that signal's number. A handler may assign to this type, and
// volatile makes ordinary code read it afresh.
volatile sig_atomic_t stop_signal = 0;
}  // namespace

void idle(std::chrono::milliseconds time) {
    // The handler just sets a flag; here it becomes an exception, so that unwinding runs the
    // destructors that end the child processes. A signal during the wait is noticed at the next
    // call.
    if (stop_signal != 0) throw DemoFailed("stopped by signal " + std::to_string(stop_signal));
    if (QCoreApplication::instance() == nullptr) {
        std::this_thread::sleep_for(time);
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

bool stopped() { return stop_signal != 0; }

void stop_on_signals() {
    struct sigaction stop {};
    stop.sa_handler = [](int signal) { stop_signal = signal; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

std::optional<quint16> feed_port() {
    constexpr std::string_view LOOPBACK = "http://127.0.0.1:";
    const std::string_view origin = FEED_ORIGIN;
    if (origin.substr(0, LOOPBACK.size()) != LOOPBACK) return std::nullopt;
    const unsigned port = std::stoul(std::string(origin.substr(LOOPBACK.size())));
    // Checked before the cast, which would turn 65537 into 1.
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<quint16>(port);
}

SampleFeed::SampleFeed(quint16 port)
    : key_(test::random_feed_key()), server_(key_), ticker_(std::make_unique<QTimer>()) {
    require(server_.listen(port), "127.0.0.1:" + std::to_string(port) +
                                      ", the feed origin this program was built for, is taken by another program; "
                                      "run scripts/demo again, which then builds the program for a free port");
    // Each tick adds 0.25 s, matching the 250 ms interval, so four ticks move the session on by
    // one second. The lambda holds this; ticker_ is declared after server_ and so is destroyed
    // first, which ends the ticks before the server goes.
    QObject::connect(ticker_.get(), &QTimer::timeout, [this] {
        seconds_ += 0.25;
        server_.push_data(test::sample_session_data(seconds_));
    });
    ticker_->start(250);
}

// Defined here because unique_ptr needs the complete QTimer to delete it, and the header only
// forward-declares it.
SampleFeed::~SampleFeed() = default;

std::string SampleFeed::private_link() const {
    return server_.page_url(QString(), QStringLiteral("key=") + key_).toStdString();
}

std::unique_ptr<test::ChildProcess> start_program(const std::string& display, const std::filesystem::path& data_home) {
    return std::make_unique<test::ChildProcess>(test::ProcessSpec{
        {PELMORA_PROGRAM},
        {{"DISPLAY", display}, {"XDG_DATA_HOME", data_home.string()}, {"QT_QPA_PLATFORM", std::nullopt}},
        data_home.string()});
}

void end_program(test::ChildProcess& program) {
    // The program is signalled only while its own entry still runs, because the system may give
    // the pid of an ended process to another one.
    const std::vector<test::ProcessMark> processes = test::process_tree(program.pid());
    if (!processes.empty() && test::still_running(processes.front())) kill(program.pid(), SIGTERM);
    program.finish(15s);
}

bool ended_with_everything(test::ChildProcess& program, const std::vector<test::ProcessMark>& processes,
                           test::X11Session& x) {
    // The caller must take the list while the program runs: once the parent is gone, its children
    // can no longer be found from its pid. They get up to 10 s more to end.
    program.finish(30s);
    return x.wait_until([&] { return std::none_of(processes.begin(), processes.end(), test::still_running); }, 10s);
}

void save_picture(const test::Screenshot& shot, const Rect& area, const std::filesystem::path& file) {
    // The area is cut to the screenshot before a pixel is read. On a 1920 wide shot, x 1900 with
    // width 40 gives left 1900, right 1920 and an image 20 wide. An area wholly outside gives a
    // null image, which fails below.
    const int left = std::clamp(area.x(), 0, shot.width);
    const int top = std::clamp(area.y(), 0, shot.height);
    const int right = std::clamp(area.x() + area.width(), left, shot.width);
    const int bottom = std::clamp(area.y() + area.height(), top, shot.height);
    QImage image(right - left, bottom - top, QImage::Format_RGB32);
    for (int y = top; y < bottom; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y - top));
        for (int x = left; x < right; ++x) line[x - left] = 0xff000000U | shot.at(x, y);
    }
    require(!image.isNull() && image.save(QString::fromStdString(file.string()), "PNG"),
            "cannot write " + file.string());
}

}  // namespace pelmora::demo

int main(int argc, char** argv) {
    using namespace pelmora::demo;
    const auto usage = [] {
        std::fprintf(stderr, "usage: pelmora_x11_demo --output DIR | --interactive\n");
        return 2;
    };
    // Both sessions dereference feed_port() without asking, so a build without a loopback origin
    // has to stop here.
    if (!feed_port()) {
        std::fprintf(stderr,
                     "This build's feed origin is %s; the demo needs a development build whose feed origin is the "
                     "local feed's, http://127.0.0.1:PORT (scripts/demo makes one).\n",
                     std::string(pelmora::FEED_ORIGIN).c_str());
        return 2;
    }
    // Ctrl+C in the terminal, or the end of the script that started it, ends everything it started.
    stop_on_signals();
    try {
        if (argc == 3 && std::strcmp(argv[1], "--output") == 0) return run_scripted(argv[2]);
        if (argc == 2 && std::strcmp(argv[1], "--interactive") == 0) return run_interactive();
    } catch (const std::exception& failure) {
        std::fprintf(stdout, "FAILED: %s\n", failure.what());
        return 1;
    }
    return usage();
}
