/*
 * Puts the three descriptor operations of a save on the Windows C runtime: a taken name is
 * reported by value, other creation failures throw, and writing and closing return false.
 */
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/settings/settings_files.h"

namespace pelmora::detail {

int create_new_file(const std::filesystem::path& path) {
    int descriptor = NO_DESCRIPTOR;
    // _O_BINARY stops the runtime from turning each 0A byte into 0D 0A, which would corrupt
    // encrypted content.
    const int error = _wsopen_s(&descriptor, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                                _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error == 0) return descriptor;
    if (error == EEXIST) return NO_DESCRIPTOR;
    throw SystemError("Temporary settings file could not be created.");
}

bool write_all(int descriptor, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // _write takes an unsigned count; pieces of 1 MiB stay far below its limit.
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        const int chunk = _write(descriptor, bytes.data() + done, piece);
        if (chunk <= 0) return false;
        // Counts what was really written: 2.5 MiB takes at least three rounds, an empty span none.
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

bool close_file(int descriptor) noexcept { return _close(descriptor) == 0; }

}  // namespace pelmora::detail
