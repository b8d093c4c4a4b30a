/*
 * Holds the shared pieces of the settings tests: links in raw and normal form on the policy's
 * origin, byte-exact file helpers, and a fixture that names a data folder inside a scratch
 * directory. Tests save a link() and compare what comes back with the normal_link() of the
 * parameters that survive.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/settings/settings.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::test {

// The store's policy: the links below are on its origin.
inline const FeedPolicy POLICY{std::string(FEED_ORIGIN)};

inline const std::string KEY = "Abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";  // 43 characters

inline std::string link(const std::string& query = "") {
    return std::string(FEED_ORIGIN) + "/sim-overlay" + (query.empty() ? "" : "?" + query) + "#key=" + KEY;
}

// Kept parameters come first and the two fixed ones last: "units=metric" gives the query
// units=metric&preset=broadcast&transparent=1.
inline std::string normal_link(const std::string& kept = "") {
    return std::string(FEED_ORIGIN) + "/sim-overlay?" + (kept.empty() ? "" : kept + "&") +
           "preset=broadcast&transparent=1#key=" + KEY;
}

// A file that cannot be opened gives an empty vector, not an exception.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A data-protection key shared by the test and the processes it starts, as hex text.
inline std::array<unsigned char, 32> key_from_hex(const std::string& hex) {
    std::array<unsigned char, 32> key{};
    // Two digits make one byte: "00112233" gives 0x00, 0x11, 0x22, 0x33 and leaves the other 28
    // bytes zero. An odd last digit is ignored.
    for (std::size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) {
        key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return key;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Names of leftover temporary files in a folder.
inline std::vector<std::string> temporaries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    // Passing the error code makes a missing folder give an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("settings-", 0) == 0) names.push_back(name);
    }
    return names;
}

// A scratch folder with the data folder's place inside it.
class ScratchFolder : public pelmora::test::ScratchDirectory {
protected:
    void SetUp() override {
        ScratchDirectory::SetUp();
        root = dir;
        // Only the path is set; the folder is not created, so tests can see whether a save makes
        // it.
        data = root / "PelmoraOverlay";
    }
    std::filesystem::path root;
    std::filesystem::path data;
};

}  // namespace pelmora::test
