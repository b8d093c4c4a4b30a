#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/settings/settings_files.h"

namespace pelmora::detail {

int create_new_file(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor >= 0) return descriptor;
    if (errno == EEXIST) return NO_DESCRIPTOR;
    throw SystemError("Temporary settings file could not be created.");
}

bool write_all(int descriptor, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t chunk = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (chunk < 0 && errno == EINTR) continue;
        if (chunk <= 0) return false;
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

// A close interrupted by a signal has still released the descriptor on Linux; trying again
// could close one that another part of the program has opened meanwhile.
bool close_file(int descriptor) noexcept { return ::close(descriptor) == 0; }

}  // namespace pelmora::detail
