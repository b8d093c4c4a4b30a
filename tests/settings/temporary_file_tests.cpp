// The temporary file of a save on its own: it never leaves its name behind unless it was
// renamed into place, and exactly one owner cleans up after a move. Runs on both systems.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/settings/temporary_file.h"
#include "tests/settings/settings_fixture.h"

namespace fs = std::filesystem;
using pelmora::SystemError;
using pelmora::detail::TemporaryFile;

namespace pelmora::test {
namespace {

class TemporaryFileTest : public pelmora::test::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        fs::create_directories(data);
    }
    TemporaryFile make(const char* name) {
        auto file = TemporaryFile::create(data / name);
        if (!file) throw SystemError("name taken");
        return std::move(*file);
    }
};

TEST_F(TemporaryFileTest, ATakenNameGivesNoneAndLeavesTheFileAlone) {
    pelmora::test::write_bytes(data / "taken.tmp", pelmora::test::bytes_of("kept"));
    EXPECT_FALSE(TemporaryFile::create(data / "taken.tmp").has_value());
    EXPECT_EQ(pelmora::test::file_bytes(data / "taken.tmp"), pelmora::test::bytes_of("kept"));
}

TEST_F(TemporaryFileTest, AFileLeftUnfinishedTakesItsNameAlongWhenItEnds) {
    {
        TemporaryFile open = make("open.tmp");
        open.write(pelmora::test::bytes_of("half"));
        TemporaryFile closed = make("closed.tmp");
        closed.write(pelmora::test::bytes_of("whole"));
        closed.close();
        EXPECT_TRUE(fs::exists(data / "open.tmp"));
        EXPECT_TRUE(fs::exists(data / "closed.tmp"));
    }
    // Open or closed, both are gone (on Windows an open file could not be removed).
    EXPECT_FALSE(fs::exists(data / "open.tmp"));
    EXPECT_FALSE(fs::exists(data / "closed.tmp"));
}

TEST_F(TemporaryFileTest, ARenamedFileStaysInPlaceAndReplacesTheTarget) {
    pelmora::test::write_bytes(data / "target", pelmora::test::bytes_of("old"));
    {
        TemporaryFile file = make("new.tmp");
        file.write(pelmora::test::bytes_of("new"));
        file.close();
        file.rename_to(data / "target");
    }
    EXPECT_EQ(pelmora::test::file_bytes(data / "target"), pelmora::test::bytes_of("new"));
    EXPECT_FALSE(fs::exists(data / "new.tmp"));
}

TEST_F(TemporaryFileTest, AFailedRenameKeepsTheNameForTheCleanUp) {
    fs::create_directories(data / "target" / "inside");
    {
        TemporaryFile file = make("new.tmp");
        file.close();
        EXPECT_THROW(file.rename_to(data / "target"), SystemError);
        EXPECT_TRUE(fs::exists(data / "new.tmp"));
    }
    EXPECT_FALSE(fs::exists(data / "new.tmp"));
    EXPECT_TRUE(fs::is_directory(data / "target" / "inside"));
}

TEST_F(TemporaryFileTest, ExactlyOneOwnerCleansUpAfterAMove) {
    // A name that another file takes after the first removal shows a second removal.
    std::optional<TemporaryFile> moved_from;
    {
        TemporaryFile first = make("first.tmp");
        TemporaryFile second = make("second.tmp");
        second = std::move(first);  // the file second held ends here
        EXPECT_FALSE(fs::exists(data / "second.tmp"));
        EXPECT_EQ(second.path(), data / "first.tmp");
        moved_from.emplace(std::move(second));
        pelmora::test::write_bytes(data / "second.tmp", pelmora::test::bytes_of("someone else's"));
    }  // the moved-from files end without touching anything
    EXPECT_TRUE(fs::exists(data / "first.tmp"));
    EXPECT_TRUE(fs::exists(data / "second.tmp"));
    moved_from.reset();
    EXPECT_FALSE(fs::exists(data / "first.tmp"));
    EXPECT_TRUE(fs::exists(data / "second.tmp"));
}

TEST_F(TemporaryFileTest, RemoveClosesAndRemovesOnceAndWritingAfterwardsFails) {
    TemporaryFile file = make("gone.tmp");
    file.remove();
    EXPECT_FALSE(fs::exists(data / "gone.tmp"));
    EXPECT_FALSE(file.is_open());
    EXPECT_THROW(file.write(pelmora::test::bytes_of("late")), SystemError);
    // The name is given up: a new file under it is not removed by the old one.
    pelmora::test::write_bytes(data / "gone.tmp", pelmora::test::bytes_of("new owner"));
    file.remove();
    EXPECT_TRUE(fs::exists(data / "gone.tmp"));
}

// Someone else removed the name first: the removal has nothing left to do, and the name is
// given up, so that a file made under it afterwards stays when this one ends.
TEST_F(TemporaryFileTest, ANameAlreadyGoneIsARemovalThatSucceeded) {
    {
        TemporaryFile file = make("vanished.tmp");
        file.close();  // Windows removes no open file
        fs::remove(data / "vanished.tmp");
        EXPECT_NO_THROW(file.remove());
        pelmora::test::write_bytes(data / "vanished.tmp", pelmora::test::bytes_of("someone else's"));
    }
    EXPECT_EQ(pelmora::test::file_bytes(data / "vanished.tmp"), pelmora::test::bytes_of("someone else's"));
}

// A refused removal is tried once more when the file ends. The name is made unremovable for a
// while by putting a folder with something in it there, which no system removes.
TEST_F(TemporaryFileTest, ARefusedRemovalIsTriedAgainWhenTheFileEnds) {
    {
        TemporaryFile file = make("stuck.tmp");
        file.close();
        fs::remove(data / "stuck.tmp");
        fs::create_directory(data / "stuck.tmp");
        pelmora::test::write_bytes(data / "stuck.tmp" / "inside", pelmora::test::bytes_of("x"));
        EXPECT_THROW(file.remove(), SystemError);
        EXPECT_TRUE(fs::exists(data / "stuck.tmp"));
        fs::remove(data / "stuck.tmp" / "inside");
    }
    EXPECT_FALSE(fs::exists(data / "stuck.tmp"));
}

}  // namespace
}  // namespace pelmora::test
