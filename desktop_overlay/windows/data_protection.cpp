/*
 * Encrypts and decrypts bytes with Windows data protection, without a prompt. protect and
 * unprotect differ only in the flag they give detail::dpapi, which copies the input into a Buffers
 * object, lets the system fill its output and copies that into the returned vector. Buffers then
 * wipes and releases both blocks, also when an exception is thrown.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "desktop_overlay/windows/win32.h"

namespace pelmora {

namespace {
constexpr Dword NO_PROMPT_CURRENT_USER = win32::PROTECT_NO_UI;

// Owns the private copy of the input and the buffer the service hands back, and zeroes
// both before giving them up, whichever way the call ends.
class Buffers {
public:
    Buffers(const WinApi& table, std::span<const std::uint8_t> data)
        : table_(table),
          copy_size_(std::max<std::size_t>(data.size(), 1)),
          copy_(std::make_unique<std::uint8_t[]>(copy_size_)) {
        if (!data.empty()) {
            std::memcpy(copy_.get(), data.data(), data.size());
        }
        source.cbData = static_cast<Dword>(data.size());
        source.pbData = copy_.get();
    }
    ~Buffers() {
        // The destructor's body runs before copy_ is released, so the memory wiped here is still
        // owned.
        detail::secure_zero(copy_.get(), copy_size_);
        if (output.pbData != nullptr) {
            detail::secure_zero(output.pbData, output.cbData);
            table_.LocalFree(output.pbData);
        }
    }
    // A copy would wipe and free the same output block a second time.
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    DataBlob source{};
    DataBlob output{0, nullptr};

private:
    const WinApi& table_;
    std::size_t copy_size_;
    std::unique_ptr<std::uint8_t[]> copy_;
};
}  // namespace

void detail::secure_zero(void* data, std::size_t size) noexcept {
    // Writes through a volatile pointer must be carried out; plain ones to memory about to be
    // freed could be optimised away.
    auto* bytes = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

std::vector<std::uint8_t> detail::dpapi(std::span<const std::uint8_t> data, bool decrypt) {
    const WinApi& table = api();
    // The blob's length field is a Dword, and the cast in Buffers would silently shorten anything
    // larger.
    if (data.size() > std::numeric_limits<Dword>::max()) {
        throw InvalidValueError("Data protection input exceeds the Windows limit");
    }
    Buffers buffers(table, data);
    const Bool done = decrypt ? table.CryptUnprotectData(&buffers.source, nullptr, nullptr, nullptr, nullptr,
                                                         NO_PROMPT_CURRENT_USER, &buffers.output)
                              : table.CryptProtectData(&buffers.source, nullptr, nullptr, nullptr, nullptr,
                                                       NO_PROMPT_CURRENT_USER, &buffers.output);
    if (done == 0) {
        throw error(table, "data protection");
    }
    const std::uint8_t* out = buffers.output.pbData;
    // The vector is built before buffers is destroyed, so it copies the output ahead of the wipe.
    return out == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(out, out + buffers.output.cbData);
}

std::vector<std::uint8_t> protect(std::span<const std::uint8_t> data) { return detail::dpapi(data, false); }

std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> data) { return detail::dpapi(data, true); }

}  // namespace pelmora
