#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelmora::test {

// `text` as one folder name: every character but a letter, a digit, '.', '-' or '_' becomes
// '_'. Test names hold '/' (a parameterised test's "Cases/Suite.Name/0"), which would
// otherwise put the folder below folders that nobody made.
inline std::string scratch_name(const std::string& text) {
    std::string name = text;
    for (char& c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (!kept) c = '_';
    }
    return name;
}

// A new, empty folder right in the system's temporary folder: `stem` and a random suffix. It
// did not exist before, so runs that share the machine never use or remove each other's.
inline std::filesystem::path make_scratch_directory(const std::string& stem) {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random()));
        const std::filesystem::path candidate = base / scratch_name(stem + "-" + suffix);
        if (std::filesystem::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("no fresh scratch folder could be made");
}

// A scratch folder that is removed with the object.
struct ScopedScratch {
    explicit ScopedScratch(const std::string& stem) : path(make_scratch_directory(stem)) {}
    ~ScopedScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScopedScratch(const ScopedScratch&) = delete;
    ScopedScratch& operator=(const ScopedScratch&) = delete;

    std::filesystem::path path;
};

// A fresh, empty folder for each test case, named after it and removed afterwards.
class ScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = make_scratch_directory(std::string("pelmora-") + info->test_suite_name() + "-" + info->name());
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
};

}  // namespace pelmora::test
