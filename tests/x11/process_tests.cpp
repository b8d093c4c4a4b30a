// The path a process was started with, as the simulator's mark reads it from /proc.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "desktop_overlay/windows/executable_name.h"
#include "desktop_overlay/x11/process.h"
#include "tests/support/child_process.h"

namespace pelmora::test {
namespace {

using namespace std::chrono_literals;

// A process whose first argument is `first`, as Wine sets it: bash's `exec -a`.
class Started {
public:
    explicit Started(const std::string& first)
        : child_(ProcessSpec{{"/bin/bash", "-c", "echo started; exec -a \"$0\" sleep 30", first}, {}, {}}) {
        ready_ = child_.wait_for_output("started", 10s);
    }
    pid_t pid() const { return child_.pid(); }
    // The command line is the new one once the process runs sleep.
    std::optional<std::u16string> path() const {
        for (int i = 0; i < 500; ++i) {
            const std::optional<std::u16string> read = x11::command_path(static_cast<std::uint32_t>(pid()));
            if (read && *read != u"/bin/bash") return read;
            usleep(10000);
        }
        return std::nullopt;
    }
    bool ready() const { return ready_; }

private:
    ChildProcess child_;
    bool ready_ = false;
};

TEST(CommandPath, IsTheFirstArgumentAsTheProcessWasStarted) {
    struct Case {
        std::string first;
        std::u16string expected;
        bool simulator;
    };
    const Case cases[] = {
        // Backslashes stay: a Unix basename would take the whole path for the name.
        {"C:\\Program Files (x86)\\iRacing\\iRacingSim64DX11.exe",
         u"C:\\Program Files (x86)\\iRacing\\iRacingSim64DX11.exe", true},
        {"./IRACINGSIM64DX11.EXE", u"./IRACINGSIM64DX11.EXE", true},
        // Longer than the 15 bytes of the process's short name, which would cut it.
        {"Z:\\games\\iRacingSim64DX11.exe.bak", u"Z:\\games\\iRacingSim64DX11.exe.bak", false},
        {"C:\\Spiele\\Rennen\xC3\xA9\\iRacingSim64DX11.exe", u"C:\\Spiele\\Rennen\u00e9\\iRacingSim64DX11.exe", true},
        // Bytes that are no UTF-8 are kept as replacement characters, and never match.
        {"C:\\iRacingSim64DX11\xFF.exe", u"C:\\iRacingSim64DX11\uFFFD.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        Started process(c.first);
        ASSERT_TRUE(process.ready());
        const std::optional<std::u16string> path = process.path();
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, c.expected);
        EXPECT_EQ(detail::is_simulator_executable(*path), c.simulator);
    }
}

TEST(CommandPath, NoneForAProcessThatIsGoneOrNone) {
    EXPECT_FALSE(x11::command_path(0).has_value());
    ChildProcess ended(ProcessSpec{{"/bin/true"}, {}, {}});
    const pid_t pid = ended.pid();
    ended.finish(10s);
    EXPECT_FALSE(x11::command_path(static_cast<std::uint32_t>(pid)).has_value());
}

TEST(Utf16FromUtf8, KeepsTextAndReplacesEachIllFormedSequenceOnce) {
    EXPECT_EQ(x11::utf16_from_utf8("iRacing"), u"iRacing");
    EXPECT_EQ(x11::utf16_from_utf8("\xC3\x9F"), u"\u00df");
    EXPECT_EQ(x11::utf16_from_utf8("\xF0\x9F\x8F\x81"), u"\U0001F3C1");      // beyond the BMP: a surrogate pair
    EXPECT_EQ(x11::utf16_from_utf8("a\xE2\x82z"), u"a\uFFFDz");              // one truncated sequence
    EXPECT_EQ(x11::utf16_from_utf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
    EXPECT_EQ(x11::utf16_from_utf8(""), u"");
}

}  // namespace
}  // namespace pelmora::test
