#pragma once

// The operating system's side of the settings file: descriptors of the C runtime on both
// systems, opened, written and closed the way each system needs. Internal to the unit.

#include <cstdint>
#include <filesystem>
#include <span>

namespace pelmora::detail {

inline constexpr int NO_DESCRIPTOR = -1;

// Creates `path` for writing only when nothing has that name, readable and writable by its
// owner alone and never inherited by a child process. NO_DESCRIPTOR when the name exists;
// SystemError on any other failure.
int create_new_file(const std::filesystem::path& path);

// Writes every byte, going on after partial writes and interruptions; false on failure.
bool write_all(int descriptor, std::span<const std::uint8_t> bytes);

// False when the system reports a failure; the descriptor is gone either way.
bool close_file(int descriptor) noexcept;

}  // namespace pelmora::detail
