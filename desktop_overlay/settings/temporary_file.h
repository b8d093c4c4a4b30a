#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace pelmora::detail {

// A file made new for one save: open for writing by this process alone, and never left
// behind. Unless it was renamed into place, it closes itself and removes its name when it
// ends, however the save was left; move-only, so that exactly one owner does that.
class TemporaryFile {
public:
    // Creates `path` only when nothing has that name: readable and writable by its owner
    // alone, never inherited by a child process. None when the name exists; SystemError on
    // any other failure.
    static std::optional<TemporaryFile> create(std::filesystem::path path);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Closes the file and removes its name if it is still this file's; failures are dropped.
    ~TemporaryFile();

    const std::filesystem::path& path() const { return path_; }
    bool is_open() const { return descriptor_ >= 0; }

    // SystemError when the file is closed or the system refuses; part of the bytes may have
    // reached it then.
    void write(std::span<const std::uint8_t> bytes);
    // SystemError when the system reports a failure; the file is closed either way.
    void close();
    // Moves the closed file onto `target`, replacing it in one step; the name is no longer
    // this file's afterwards. SystemError when the rename fails (the name stays this file's).
    void rename_to(const std::filesystem::path& target);
    // Closes the file and removes its name if it still exists. SystemError when the removal
    // fails; the name then stays this file's, and its end tries once more.
    void remove();

private:
    TemporaryFile(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
    void release() noexcept;

    std::filesystem::path path_;
    int descriptor_ = -1;
    bool owns_name_ = true;
};

}  // namespace pelmora::detail
