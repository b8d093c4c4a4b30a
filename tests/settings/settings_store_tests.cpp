#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/json_text.h"
#include "desktop_overlay/windows/win32.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace pelmora::test {

namespace {

// The two panels list their members in different orders and mix whole numbers with fractions, so a
// round trip that sorted members or turned 40 into 40.0 would show.
const ordered_json FUEL_PANEL = ordered_json::parse(
    R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}, "coach": {"scale": 1, "y": 0, "x": 1920}}})");

class Store : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        standin.set_user("driver");
    }

    // Writes `text` into the settings file in the protected form of the current user.
    void store_text(const std::string& text) {
        // This goes round SettingsStore::save, so that texts which save would refuse can still be
        // put on the disk.
        fs::create_directories(data);
        write_bytes(data / "settings.dpapi", protect(bytes_of(text)));
    }

    // A new store for each call, so the result comes from the file and not from anything an
    // earlier store object might hold.
    std::optional<Settings> load() const { return SettingsStore(data, POLICY).load(); }

    // Expects the one load message, whatever the cause.
    void expect_load_message() const {
        try {
            SettingsStore(data, POLICY).load();
            // ADD_FAILURE records the failure without throwing, so the handler below sees only
            // what load itself throws.
            ADD_FAILURE() << "the settings were accepted";
        } catch (const InvalidValueError& failure) {
            EXPECT_EQ(std::string(failure.what()), SETTINGS_LOAD_ERROR);
        }
    }

    standin::Win32StandIn standin;
};

// Builds the record text from raw JSON pieces, without checking them, so a case can pass a wrong
// type: record("12") gives {"url": 12, "layout": {"size": 100, "horizontal": 50, "vertical": 50}}.
// A string value needs quoted(), and rest is placed before the closing brace, so it has to begin
// with a comma.
std::string record(const std::string& url_json,
                   const std::string& layout = R"({"size": 100, "horizontal": 50, "vertical": 50})",
                   const std::string& rest = "") {
    return R"({"url": )" + url_json + R"(, "layout": )" + layout + rest + "}";
}

// Nothing is escaped, so the text must not contain quotes or backslashes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TEST_F(Store, WithoutAFileThereAreNoSettings) {
    EXPECT_FALSE(load().has_value());
    EXPECT_FALSE(fs::exists(data));  // looking touches nothing
}

TEST_F(Store, SaveThenLoadGivesTheRecordWithTheLinkInNormalForm) {
    const SettingsStore store(data, POLICY);
    store.save(Settings(link("units=metric&theme=dark&opacity=80"), Layout(80, 33, 67), FUEL_PANEL));
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    // The normal form drops theme=dark, keeps units and opacity in their order and adds the two
    // fixed parameters.
    EXPECT_EQ(loaded->url(), normal_link("units=metric&opacity=80"));
    EXPECT_EQ(loaded->layout(), Layout(80, 33, 67));
    EXPECT_EQ(loaded->panels(), FUEL_PANEL);
    // The JSON library treats 40 and 40.0 as equal, so the comparison above would not notice a
    // whole number stored as a fraction.
    EXPECT_TRUE(loaded->panels()["widgets"]["fuel"]["x"].is_number_integer());
    EXPECT_TRUE(loaded->panels()["widgets"]["coach"]["scale"].is_number_integer());
    EXPECT_EQ(write_json(loaded->panels()), write_json(FUEL_PANEL));  // order kept
}

// The store judges links by the policy it is handed, not by the build's origin: a link of
// another origin is refused on save and on load, and one of its own origin passes both.
TEST_F(Store, JudgesLinksByThePolicyItIsHanded) {
    const FeedPolicy other("https://overlay.other.example");
    ASSERT_NE(other.origin(), POLICY.origin());
    const std::string other_link = "https://overlay.other.example/sim-overlay#key=" + KEY;
    const std::string other_normal =
        "https://overlay.other.example/sim-overlay?preset=broadcast&transparent=1#key=" + KEY;

    EXPECT_THROW(SettingsStore(data, other).save(Settings(link())), InvalidValueError);
    // A refused link leaves no file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(data / "settings.dpapi"));
    // Building the text alone applies the policy too, without any store or file.
    EXPECT_THROW(settings_text(Settings(link()), other), InvalidValueError);

    SettingsStore(data, other).save(Settings(other_link));
    EXPECT_EQ(SettingsStore(data, other).load()->url(), other_normal);
    expect_load_message();  // the build's policy refuses what the other one stored

    // Overwrites the record of the other origin, so that the refusal can be checked in the
    // opposite direction as well.
    SettingsStore(data, POLICY).save(Settings(link()));
    EXPECT_THROW(SettingsStore(data, other).load(), InvalidValueError);
}

TEST_F(Store, FileIsTheProtectedOneLineRecord) {
    SettingsStore(data, POLICY).save(Settings(normal_link()));
    const std::vector<std::uint8_t> file = file_bytes(data / "settings.dpapi");
    // The settings are made from a link alone, yet the record spells out the default layout and an
    // empty set of panels. The text is compared in full, so spacing, member order and the lack of
    // a final line break are all part of the format.
    const std::string expected = R"({"url": ")" + normal_link() +
                                 R"(", "layout": {"size": 100, "horizontal": 50, "vertical": 50}, )"
                                 R"("panels": {"version": 1, "widgets": {}}})";
    EXPECT_EQ(settings_text(Settings(normal_link()), POLICY), expected);
    // Decrypting the raw file ties the two halves together: the file holds exactly what
    // settings_text gives, with nothing before or after it.
    const std::vector<std::uint8_t> plain = unprotect(file);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
    // Nothing of the link is readable in the file.
    const std::string raw(file.begin(), file.end());
    // Eight characters are enough to search for: if the key stood in the file in plain form, its
    // first part would be found too.
    EXPECT_EQ(raw.find(KEY.substr(0, 8)), std::string::npos);
    EXPECT_EQ(raw.find("sim-overlay"), std::string::npos);
}

TEST_F(Store, SecondSaveReplacesTheFirstAndLeavesNoTemporaryFile) {
    const SettingsStore store(data, POLICY);
    // 50 is the smallest size accepted; the 49 in layout_out_of_range below is refused. The second
    // save differs in every value, so a mixture of the two records could not pass.
    store.save(Settings(link(), Layout(50, 0, 0)));
    store.save(Settings(link("units=imperial"), Layout(100, 100, 100)));
    EXPECT_EQ(store.load()->layout(), Layout(100, 100, 100));
    EXPECT_EQ(store.load()->url(), normal_link("units=imperial"));
    EXPECT_TRUE(temporaries(data).empty());
}

// One stored text and what loading it should give. The name becomes part of the test's name, so it
// must be unique and use only letters, digits and underscores. Layout and url are read only when
// loads is true, and their defaults let a case state just what differs.
struct StoredCase {
    const char* name;
    std::string text;
    bool loads;
    Layout layout = Layout();
    std::string url = normal_link();
};

class StoredRecords : public Store, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredRecords, AreValidatedAgainOnLoad) {
    const StoredCase& c = GetParam();
    store_text(c.text);
    if (!c.loads) {
        expect_load_message();
        return;
    }
    const auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->url(), c.url);
    EXPECT_EQ(loaded->layout(), c.layout);
    // Each case that loads leaves the panels out or gives null, so one expected value serves them
    // all. A loading case with panels of its own would need another field in StoredCase.
    EXPECT_EQ(loaded->panels(), widget_layout());
}

// The record itself is lenient: members may come in any order, and an unknown one such as "extra"
// is ignored. The layout is strict: missing members take their defaults, so {"size": 80} loads as
// 80, 50, 50, but an unknown member, a boolean or even the fraction 80.0 is refused. A link that
// is valid but not in normal form is rewritten on load: widgets=fuel,coach&x=1 keeps its widgets
// with the comma as %2C and loses x.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredRecords,
    ::testing::Values(
        StoredCase{"minimal", record(quoted(normal_link())), true},
        StoredCase{"panels_null", record(quoted(normal_link()), R"({})", R"(, "panels": null)"), true},
        StoredCase{"layout_empty", record(quoted(normal_link()), R"({})"), true},
        StoredCase{"layout_size_only", record(quoted(normal_link()), R"({"size": 80})"), true, Layout(80, 50, 50)},
        StoredCase{"members_in_any_order",
                   R"({"layout": {"vertical": 0, "size": 60}, "extra": [1, 2], "url": ")" + normal_link() + "\"}", true,
                   Layout(60, 50, 0)},
        StoredCase{"link_not_in_normal_form", record(quoted(link("widgets=fuel,coach&x=1"))), true, Layout(),
                   normal_link("widgets=fuel%2Ccoach")},
        StoredCase{"empty_text", "", false}, StoredCase{"not_json", "{\"url\": ", false},
        StoredCase{"array", "[]", false}, StoredCase{"no_url", R"({"layout": {}})", false},
        StoredCase{"no_layout", R"({"url": ")" + normal_link() + "\"}", false},
        StoredCase{"url_number", record("12"), false}, StoredCase{"url_null", record("null"), false},
        StoredCase{"url_with_demo", record(quoted(link("demo=1"))), false},
        StoredCase{"url_other_host", record(quoted("https://elsewhere.example/sim-overlay#key=" + KEY)), false},
        StoredCase{"layout_not_object", record(quoted(normal_link()), "[100, 50, 50]"), false},
        StoredCase{"layout_fraction", record(quoted(normal_link()), R"({"size": 80.0})"), false},
        StoredCase{"layout_boolean", record(quoted(normal_link()), R"({"horizontal": true})"), false},
        StoredCase{"layout_out_of_range", record(quoted(normal_link()), R"({"size": 49})"), false},
        StoredCase{"layout_extra_member", record(quoted(normal_link()), R"({"size": 80, "opacity": 1})"), false},
        StoredCase{"panels_wrong_version",
                   record(quoted(normal_link()), "{}", R"(, "panels": {"version": 2, "widgets": {}})"), false},
        StoredCase{"panels_unknown_panel",
                   record(quoted(normal_link()), "{}",
                          R"(, "panels": {"version": 1, "widgets": {"radar": {"x": 1, "y": 1, "scale": 1}}})"),
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, DamagedOrForeignFilesGiveTheLoadMessage) {
    fs::create_directories(data);
    const fs::path file = data / "settings.dpapi";
    // An existing file of no bytes counts as damaged, unlike a missing file, which means there are
    // no settings.
    write_bytes(file, {});
    expect_load_message();

    // A fixed seed gives the same 600 bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::uint8_t> noise(600);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    write_bytes(file, noise);
    expect_load_message();

    SettingsStore(data, POLICY).save(Settings(link()));
    std::vector<std::uint8_t> tampered = file_bytes(file);
    // Starts from a file that would load and flips a single bit in its middle, so the refusal can
    // only come from that change.
    tampered[tampered.size() / 2] ^= 0x01;
    write_bytes(file, tampered);
    expect_load_message();

    // The file of another Windows user.
    standin.set_user("someone else");
    // This save also replaces the tampered file, so the refusal below is due to the change of user
    // and not to the flipped bit.
    SettingsStore(data, POLICY).save(Settings(link()));
    standin.set_user("driver");
    expect_load_message();
}

TEST_F(Store, ReadLimitIsSixteenKibibytesOfFile) {
    // The protected form adds a fixed overhead; pad an ignored member to hit exact sizes.
    const std::size_t overhead = protect(bytes_of("x")).size() - 1;
    const auto record_of_file_size = [&](std::size_t file_size) {
        const std::string head = record(quoted(normal_link()), "{}", R"(, "pad": ")");
        // The 2 stands for the closing quote and brace added below. Head, padding and those two
        // characters make file_size - overhead bytes, and protection adds the overhead again. The
        // subtraction is unsigned, so file_size must be larger than the other parts together.
        const std::size_t pad = file_size - overhead - head.size() - 2;
        return head + std::string(pad, 'p') + "\"}";
    };
    // The limit is inclusive: a file of exactly this size loads, and one byte more is refused.
    store_text(record_of_file_size(SETTINGS_READ_LIMIT));
    ASSERT_EQ(fs::file_size(data / "settings.dpapi"), SETTINGS_READ_LIMIT);
    EXPECT_TRUE(load().has_value());

    store_text(record_of_file_size(SETTINGS_READ_LIMIT + 1));
    ASSERT_EQ(fs::file_size(data / "settings.dpapi"), SETTINGS_READ_LIMIT + 1);
    // The load above has already decrypted once; clearing the list makes the count below cover the
    // oversized file alone.
    standin.clear_calls();
    expect_load_message();
    const auto names = standin.call_names();
    // The load message alone could also come from a failed decryption. No call at all shows that
    // the size was checked first.
    EXPECT_EQ(std::count(names.begin(), names.end(), "CryptUnprotectData"), 0) << "read although too large";
}

TEST_F(Store, SaveRefusesBeforeTouchingTheDisk) {
    const SettingsStore store(data, POLICY);
    try {
        store.save(Settings(link("demo=1")));
        FAIL();
    } catch (const InvalidValueError& failure) {
        EXPECT_EQ(std::string(failure.what()), LINK_ERROR);
    }
    try {
        // The panels lack "widgets". The link is valid here, so the message must be the one for
        // panels.
        store.save(Settings(link(), Layout(), ordered_json::parse(R"({"version": 1})")));
        FAIL();
    } catch (const InvalidValueError& failure) {
        EXPECT_EQ(std::string(failure.what()), PANEL_LAYOUT_ERROR);
    }
    // Encryption also comes before any work on the disk, so its failure leaves nothing to clean
    // up.
    standin.fail("CryptProtectData", 5);
    EXPECT_THROW(store.save(Settings(link())), SystemError);
    // One check covers all three refused saves, because a save that got as far as the disk would
    // have created the folder.
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(Store, SaveRecreatesADeletedDataFolder) {
    const SettingsStore store(data, POLICY);
    store.save(Settings(link()));
    // The store object was made before the folder went away, so it is save, not the constructor,
    // that has to create the folder.
    fs::remove_all(data);
    store.save(Settings(link(), Layout(70, 20, 30)));
    EXPECT_EQ(store.load()->layout(), Layout(70, 20, 30));
}

TEST_F(Store, SaveLeavesNoCopyOfTheRecordTextInFreedMemory) {
    // The url member as only the record's JSON text holds it, with a link of this test's own
    // so that nothing another test left in the heap matches.
    const std::string url = normal_link("units=metric&opacity=37");
    const std::string member = R"({"url": ")" + url + "\"";
    // The watch has to be set before the save, since it can only count blocks freed while it is
    // on.
    standin.watch_freed_text(member);
    SettingsStore(data, POLICY).save(Settings(url, Layout(80, 10, 90), FUEL_PANEL));
    EXPECT_EQ(standin.freed_blocks_holding_text(), 0u) << "the text of the record was freed unwiped";

    // The same text in an ordinary string is seen when it is freed.
    { const std::string text = settings_text(Settings(url), POLICY); }
    // This is the control for the zero above: it shows that the watch does find the text, so that
    // zero cannot come from a watch that sees nothing.
    EXPECT_GT(standin.freed_blocks_holding_text(), 0u);
}

TEST_F(Store, ForgetRemovesOnlyTheSettingsFileAndMayRunTwice) {
    const SettingsStore store(data, POLICY);
    store.save(Settings(link()));
    // Another file in the same folder, to show that forget does not clear the folder as a whole.
    write_bytes(data / "app.lock", bytes_of("1234"));
    store.forget();
    store.forget();
    EXPECT_FALSE(fs::exists(data / "settings.dpapi"));
    EXPECT_TRUE(fs::exists(data / "app.lock"));
    EXPECT_FALSE(store.load().has_value());
    // With no folder at all there is nothing to forget, and an exception here would fail the test.
    SettingsStore(root / "never-made", POLICY).forget();
}

TEST_F(Store, ForgetThatCannotRemoveIsASystemFailure) {
    // A folder with something in it stands under the file's name, and a plain removal cannot
    // delete that. Forget has to report it rather than return as if the settings were gone.
    fs::create_directories(data / "settings.dpapi" / "inside");
    EXPECT_THROW(SettingsStore(data, POLICY).forget(), SystemError);
}

// File operations that fail where a test says.
class FaultyFiles : public detail::SaveFiles {
public:
    int clashes = 0;  // names reported as taken before one is created
    bool fail_write = false;
    bool fail_rename = false;
    bool fail_remove = false;
    // Holds the names refused through clashes as well as the one that was created.
    std::vector<fs::path> tried;
    int removals = 0;

    std::optional<detail::TemporaryFile> create_exclusive(const fs::path& path) override {
        tried.push_back(path);
        // Returns the empty result of a taken name without creating anything, so the save has to
        // try again with another name.
        if (clashes > 0) {
            --clashes;
            return std::nullopt;
        }
        return SaveFiles::create_exclusive(path);
    }
    void write_and_close(detail::TemporaryFile& file, std::span<const std::uint8_t> bytes) override {
        if (fail_write) {
            // Part of the data reaches the file before the failure.
            SaveFiles::write_and_close(file, bytes.first(bytes.size() / 2));
            throw SystemError("write failed");
        }
        SaveFiles::write_and_close(file, bytes);
    }
    void rename(detail::TemporaryFile& file, const fs::path& to) override {
        // Throws before the real rename, so the temporary file still has its own name and the save
        // must get rid of it.
        if (fail_rename) throw SystemError("rename failed");
        SaveFiles::rename(file, to);
    }
    void remove(detail::TemporaryFile& file) override {
        // Counted before the possible failure, so refused removals are included.
        ++removals;
        if (fail_remove) throw SystemError("remove failed");
        SaveFiles::remove(file);
    }
};

// Fixture that starts with a good file on disk, saved through the normal file operations. Only a
// store that is handed files can fail, so the checks can load through an ordinary store.
class FailedSave : public Store {
protected:
    void SetUp() override {
        Store::SetUp();
        SettingsStore(data, POLICY).save(Settings(link(), Layout(55, 10, 90)));
        before = file_bytes(data / "settings.dpapi");
    }
    void expect_previous_file_kept() {
        // Equal bytes show that the file was not touched; the load after it shows that it is still
        // usable.
        EXPECT_EQ(file_bytes(data / "settings.dpapi"), before);
        EXPECT_EQ(SettingsStore(data, POLICY).load()->layout(), Layout(55, 10, 90));
    }
    FaultyFiles files;
    std::vector<std::uint8_t> before;
};

TEST_F(FailedSave, WriteFailureKeepsThePreviousFile) {
    // Half of the encrypted record has been written when the failure comes, so this also covers a
    // temporary file with partial content.
    files.fail_write = true;
    EXPECT_THROW(SettingsStore(data, POLICY, files).save(Settings(link(), Layout(99, 1, 1))), SystemError);
    expect_previous_file_kept();
    EXPECT_TRUE(temporaries(data).empty());
}

TEST_F(FailedSave, RenameFailureKeepsThePreviousFile) {
    files.fail_rename = true;
    EXPECT_THROW(SettingsStore(data, POLICY, files).save(Settings(link(), Layout(99, 1, 1))), SystemError);
    expect_previous_file_kept();
    EXPECT_TRUE(temporaries(data).empty());
}

TEST_F(FailedSave, RemoveFailureAfterAFailedRenameKeepsThePreviousFileAndLeavesNoTemporary) {
    files.fail_rename = true;
    files.fail_remove = true;
    try {
        SettingsStore(data, POLICY, files).save(Settings(link(), Layout(99, 1, 1)));
        FAIL() << "the save succeeded";
    } catch (const SystemError& failure) {
        EXPECT_STREQ(failure.what(), "rename failed");  // the first failure is the one reported
    }
    EXPECT_EQ(files.removals, 1);
    expect_previous_file_kept();
    // The temporary file removes its own name as the save ends, even after a refused removal.
    EXPECT_TRUE(temporaries(data).empty());
}

TEST_F(FailedSave, SuccessfulSaveNeverNeedsTheRemoval) {
    // Any attempt to remove the temporary file would now throw, so a save that tidied up after its
    // rename would fail here.
    files.fail_remove = true;
    SettingsStore(data, POLICY, files).save(Settings(link(), Layout(99, 1, 1)));
    EXPECT_EQ(files.removals, 0);
    EXPECT_EQ(SettingsStore(data, POLICY).load()->layout(), Layout(99, 1, 1));
    EXPECT_TRUE(temporaries(data).empty());
}

TEST_F(FailedSave, TakenTemporaryNameDrawsAnother) {
    files.clashes = 3;
    SettingsStore(data, POLICY, files).save(Settings(link(), Layout(99, 1, 1)));
    // Three names are refused and the fourth is created, which makes four attempts.
    ASSERT_EQ(files.tried.size(), 4u);
    for (const fs::path& name : files.tried) {
        const std::string text = name.filename().string();
        // 9 characters of "settings-", 8 drawn ones and 4 of ".tmp" make 21, so the drawn part
        // fills positions 9 to 16.
        ASSERT_EQ(text.size(), 21u) << text;
        EXPECT_EQ(text.substr(0, 9), "settings-");
        EXPECT_EQ(text.substr(17), ".tmp");
        EXPECT_TRUE(std::all_of(text.begin() + 9, text.begin() + 17, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << text;
    }
    EXPECT_EQ(SettingsStore(data, POLICY).load()->layout(), Layout(99, 1, 1));
}

TEST_F(FailedSave, DirectoryInPlaceOfTheFileFailsWithoutLeftovers) {
    // The file saved by SetUp has to go first, since a folder cannot be created under a name that
    // is taken. The child inside then keeps the rename from replacing the folder.
    fs::remove(data / "settings.dpapi");
    fs::create_directories(data / "settings.dpapi" / "child");
    EXPECT_THROW(SettingsStore(data, POLICY).save(Settings(link())), SystemError);
    EXPECT_TRUE(fs::is_directory(data / "settings.dpapi" / "child"));
    EXPECT_TRUE(temporaries(data).empty());
}

// Descriptors this process holds, by number; not the one that listed them.
std::vector<int> open_descriptors() {
    std::vector<int> listed;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        listed.push_back(std::stoi(entry.path().filename()));
    std::vector<int> open;
    for (int descriptor : listed) {
        // Listing the folder opens a descriptor that appears in its own listing. It is closed once
        // the loop above ends, so asking for its flags fails and it is left out.
        if (fcntl(descriptor, F_GETFD) != -1) open.push_back(descriptor);
    }
    // The caller's binary search needs ascending order, and so does comparing two lists taken at
    // different times.
    std::sort(open.begin(), open.end());
    return open;
}

// What the system says of the descriptor a save opens for its temporary file.
class DescriptorWatch : public FaultyFiles {
public:
    // Finds the new descriptor by comparing the open ones before and after the creation, and
    // records its properties at once, while the file is still open. A refused name opens nothing
    // and adds no entry.
    std::optional<detail::TemporaryFile> create_exclusive(const fs::path& path) override {
        const std::vector<int> before = open_descriptors();
        auto created = FaultyFiles::create_exclusive(path);
        for (int descriptor : open_descriptors()) {
            if (std::binary_search(before.begin(), before.end(), descriptor)) continue;
            struct stat status {};
            // Only regular files count, so a descriptor of another kind opened in the meantime is
            // not taken for the temporary file.
            if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) continue;
            close_on_exec.push_back((fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0);
            // The mask keeps the permission bits and drops the file type, so the value can be
            // compared with 0600.
            modes.push_back(status.st_mode & 0777);
        }
        return created;
    }
    std::vector<bool> close_on_exec;
    std::vector<mode_t> modes;
};

TEST_F(FailedSave, TheTemporaryFileIsPrivateAndItsDescriptorNeverOutlivesTheSave) {
    struct Case {
        const char* name;
        bool fail_write, fail_rename, fail_remove;
    };
    for (const Case& c :
         {Case{"success", false, false, false}, Case{"write fails", true, false, false},
          Case{"rename fails", false, true, false}, Case{"rename and removal fail", false, true, true}}) {
        // A new watch for each case, so its lists hold the entries of a single save. The first
        // case succeeds and replaces the file from SetUp, so expect_previous_file_kept would no
        // longer hold after it.
        DescriptorWatch watch;
        watch.fail_write = c.fail_write;
        watch.fail_rename = c.fail_rename;
        watch.fail_remove = c.fail_remove;
        // A refused removal alone does not fail a save, because a successful one never asks for
        // it.
        const bool fails = c.fail_write || c.fail_rename;
        const std::vector<int> before = open_descriptors();
        if (fails) {
            EXPECT_THROW(SettingsStore(data, POLICY, watch).save(Settings(link(), Layout(99, 1, 1))), SystemError)
                << c.name;
        } else {
            SettingsStore(data, POLICY, watch).save(Settings(link(), Layout(99, 1, 1)));
        }
        // The same numbers as before the save mean that no descriptor was left open, whichever
        // step failed.
        EXPECT_EQ(open_descriptors(), before) << c.name;
        // Never handed to a process that something in this one starts, never readable by others.
        EXPECT_EQ(watch.close_on_exec, std::vector<bool>{true}) << c.name;
        // Comparing with a list of one element also shows that the save opened exactly one
        // temporary file.
        EXPECT_EQ(watch.modes, std::vector<mode_t>{0600}) << c.name;
        EXPECT_TRUE(temporaries(data).empty()) << c.name;
    }
}

}  // namespace pelmora::test
