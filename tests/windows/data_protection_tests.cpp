#include <gtest/gtest.h>

#include "tests/windows/failure_text.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "desktop_overlay/windows/win32.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies by length, so zeros inside the string are kept.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    Bytes bytes(size);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(generator()); });
    return bytes;
}

using pelmora::test::failure_text;

// Every buffer given up during the test held only zeros, and none is left over.
void expect_buffers_wiped(const standin::Win32StandIn& win, std::size_t service_calls) {
    const auto copies = win.private_copy_releases();
    EXPECT_EQ(copies.size(), service_calls) << "one private copy per call, each freed";
    for (const standin::Release& r : copies) {
        EXPECT_TRUE(r.zeroed) << "private copy of " << r.size << " bytes freed unwiped";
    }
    // No count is checked here, unlike for the private copies, because a refused call may yield no
    // service buffer; the round-trip test checks the count itself.
    for (const standin::Release& r : win.service_buffer_releases()) {
        EXPECT_TRUE(r.zeroed) << "service buffer of " << r.size << " bytes freed unwiped";
    }
    EXPECT_EQ(win.service_buffers_outstanding(), 0u);
}

struct Input {
    const char* name;
    Bytes bytes;
};

// Lets GoogleTest show the case's name instead of a byte dump of the struct.
void PrintTo(const Input& input, std::ostream* out) { *out << input.name; }

class RoundTrip : public testing::TestWithParam<Input> {};

TEST_P(RoundTrip, GivesBackTheBytesAndWipesEveryBuffer) {
    standin::Win32StandIn win;
    const Bytes plain = GetParam().bytes;
    const Bytes sealed = protect(plain);
    EXPECT_FALSE(sealed.empty());
    // Short inputs are left out because a single zero byte can turn up in the protected form by
    // chance, and std::search finds an empty range at the very start.
    if (plain.size() >= 8) {
        EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.end()), sealed.end())
            << "the protected form holds the plain bytes";
    }
    EXPECT_EQ(unprotect(sealed), plain);

    ASSERT_EQ(win.calls().size(), 4u);  // protect, free, unprotect, free
    for (const standin::Call& call : win.calls()) {
        // rfind with position 0 is a starts-with test: it picks the protect and unprotect calls
        // and skips the frees. The first recorded argument is left out of the comparison.
        if (call.function.rfind("Crypt", 0) == 0) {
            // no description, entropy, reserved or prompt; flags UI_FORBIDDEN alone (current user)
            EXPECT_EQ(std::vector<std::int64_t>(call.args.begin() + 1, call.args.end()),
                      (std::vector<std::int64_t>{0, 0, 0, 0, 1}));
        }
    }
    EXPECT_EQ(win.service_buffer_releases().size(), 2u);
    expect_buffers_wiped(win, 2);
}

// The suffixes must be unique and made of letters, digits and underscores, as GoogleTest requires.
// The explicit length 6 keeps the embedded zeros; without it the string would end after "a".
INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip,
                         testing::Values(Input{"empty", Bytes{}}, Input{"one_zero", Bytes{0}},
                                         Input{"embedded_zeros", text(std::string("a\0b\0\0c", 6))},
                                         Input{"settings", text("{\"link\": \"https://feed.example/#k=secret\"}")},
                                         Input{"one_mebibyte", random_bytes(1 << 20)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataProtectionTest, ProtectingNothingGivesAFormThatUnprotectsToNothing) {
    standin::Win32StandIn win;
    const Bytes sealed = protect({});
    EXPECT_FALSE(sealed.empty());
    EXPECT_TRUE(unprotect(sealed).empty());
    const auto copies = win.private_copy_releases();
    // Stops the test on a wrong count, since copies[0] must exist for the next check. It belongs
    // to protect, which ran first.
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].size, 1u) << "an empty input still gets a one-byte private copy";
}

struct Refusal {
    const char* name;
    std::function<Bytes(standin::Win32StandIn&, Bytes)> prepare;  // gets a protected form
    std::string message;
};

TEST(DataProtectionTest, RefusedBytesFailWithTheCodeOnly) {
    const std::vector<Refusal> refusals = {
        {"one byte changed in the body",
         [](standin::Win32StandIn&, Bytes b) {
             b.back() ^= 0x01;
             return b;
         },
         "Windows data protection failed (error 13)"},
        {"one byte changed in the header",
         [](standin::Win32StandIn&, Bytes b) {
             b[4] ^= 0x01;
             return b;
         },
         "Windows data protection failed (error 13)"},
        {"cut short",
         [](standin::Win32StandIn&, Bytes b) {
             b.resize(b.size() - 1);
             return b;
         },
         "Windows data protection failed (error 13)"},
        {"never protected", [](standin::Win32StandIn&, Bytes) { return text("{\"link\": \"secret-key\"}"); },
         "Windows data protection failed (error 13)"},
        {"empty", [](standin::Win32StandIn&, Bytes) { return Bytes{}; }, "Windows data protection failed (error 13)"},
        {"another user's",
         [](standin::Win32StandIn& win, Bytes b) {
             win.set_user("someone-else");
             return b;
         },
         "Windows data protection failed (error 13)"},
        {"service refuses",
         [](standin::Win32StandIn& win, Bytes b) {
             win.fail("CryptUnprotectData", 5);
             return b;
         },
         "Windows data protection failed (error 5)"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        standin::Win32StandIn win;
        const Bytes secret = text("{\"link\": \"secret-key\"}");
        // protect finishes before the body of prepare runs, so the form is made under the original
        // user and before any failure is set.
        const Bytes input = r.prepare(win, protect(secret));
        EXPECT_EQ(failure_text([&] { unprotect(input); }), r.message);
        // Two copies are expected even for empty input: one from protect and one from the refused
        // unprotect.
        expect_buffers_wiped(win, 2);
    }
}

TEST(DataProtectionTest, AProtectFailureCarriesItsCodeAndWipesTheCopy) {
    standin::Win32StandIn win;
    win.fail("CryptProtectData", 87);
    EXPECT_EQ(failure_text([] { protect(text("settings")); }), "Windows data protection failed (error 87)");
    // Has to come before the protect below, which would add a second copy to the count.
    expect_buffers_wiped(win, 1);
    EXPECT_FALSE(protect(text("settings")).empty()) << "the next call works again";
}

TEST(DataProtectionTest, EachUserReadsOnlyTheirOwn) {
    standin::Win32StandIn win;
    win.set_user("alice");
    const Bytes alices = protect(text("alice's link"));
    win.set_user("bob");
    const Bytes bobs = protect(text("bob's link"));
    EXPECT_EQ(unprotect(bobs), text("bob's link"));
    // The refusal must not spoil the form: the same bytes open again once their owner is back.
    EXPECT_THROW(unprotect(alices), SystemError);
    win.set_user("alice");
    EXPECT_EQ(unprotect(alices), text("alice's link"));
}

#ifndef _WIN32
// The shift binds tighter than the or, so size is 4,294,967,297. Cut to the 32-bit length that
// Windows takes, it would become 1, and without a check a single byte would be processed with no
// error.
TEST(DataProtectionTest, InputBeyondTheWindowsLimitIsRefusedBeforeAnyCall) {
    // 4 GiB + 1 of untouched, never-committed zero pages.
    const std::size_t size = std::size_t{1} << 32 | 1;
    void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(memory), size);
    standin::Win32StandIn win;
    for (bool decrypt : {false, true}) {
        EXPECT_EQ(failure_text([&] { decrypt ? unprotect(huge) : protect(huge); }),
                  "Data protection input exceeds the Windows limit");
    }
    // Proves that the size is tested before the service is called, in both directions.
    EXPECT_TRUE(win.calls().empty());
    munmap(memory, size);
}
#endif

}  // namespace
}  // namespace pelmora::test
