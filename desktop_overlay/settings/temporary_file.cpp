#include "desktop_overlay/settings/temporary_file.h"

#include <system_error>
#include <utility>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/settings/settings_files.h"

namespace fs = std::filesystem;

namespace pelmora::detail {

std::optional<TemporaryFile> TemporaryFile::create(fs::path path) {
    const int descriptor = create_new_file(path);
    if (descriptor == NO_DESCRIPTOR) return std::nullopt;
    return TemporaryFile(std::move(path), descriptor);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, NO_DESCRIPTOR)),
      owns_name_(std::exchange(other.owns_name_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, NO_DESCRIPTOR);
        owns_name_ = std::exchange(other.owns_name_, false);
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { release(); }

void TemporaryFile::release() noexcept {
    if (descriptor_ >= 0) close_file(std::exchange(descriptor_, NO_DESCRIPTOR));
    if (owns_name_) {
        owns_name_ = false;
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

void TemporaryFile::write(std::span<const std::uint8_t> bytes) {
    if (descriptor_ < 0 || !write_all(descriptor_, bytes)) {
        throw SystemError("Temporary settings file could not be written.");
    }
}

void TemporaryFile::close() {
    if (descriptor_ < 0) return;
    if (!close_file(std::exchange(descriptor_, NO_DESCRIPTOR))) {
        throw SystemError("Temporary settings file could not be written.");
    }
}

void TemporaryFile::rename_to(const fs::path& target) {
    if (descriptor_ >= 0) throw SystemError("Settings file could not be replaced.");
    std::error_code ec;
    fs::rename(path_, target, ec);  // replaces the target in one step, also on Windows
    if (ec) throw SystemError("Settings file could not be replaced.");
    owns_name_ = false;
}

void TemporaryFile::remove() {
    if (descriptor_ >= 0) close_file(std::exchange(descriptor_, NO_DESCRIPTOR));
    if (!owns_name_) return;
    std::error_code ec;
    fs::remove(path_, ec);
    // A name already gone is removed as well as it can be: it must not stay this file's, or
    // its end would remove whatever file takes the name meanwhile.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        // A name that could not be removed stays this file's, so that its end tries once more.
        throw SystemError("Temporary settings file could not be removed.");
    }
    owns_name_ = false;
}

}  // namespace pelmora::detail
