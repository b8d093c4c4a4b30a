#include "desktop_overlay/settings/settings.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory_resource>
#include <new>
#include <random>
#include <system_error>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/json_text.h"
#include "desktop_overlay/windows/win32.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pelmora {
namespace {

const char* const SETTINGS_FILE = "settings.dpapi";

detail::SaveFiles& real_files() {
    static detail::SaveFiles files;
    return files;
}

std::string temporary_name() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = "settings-";
    for (int i = 0; i < 8; ++i) name += alphabet[pick(source)];
    return name + ".tmp";
}

// Reads the whole file, refusing one above the limit before reading it.
std::vector<std::uint8_t> read_limited(const fs::path& path) {
    if (fs::file_size(path) > SETTINGS_READ_LIMIT) throw InvalidValueError("too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SystemError("unreadable");
    std::vector<std::uint8_t> bytes(SETTINGS_READ_LIMIT + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw SystemError("unreadable");
    const auto count = static_cast<std::size_t>(in.gcount());
    if (count > SETTINGS_READ_LIMIT) throw InvalidValueError("too large");  // grew meanwhile
    bytes.resize(count);
    return bytes;
}

// Zeroes memory before giving it back, so that no freed buffer keeps the record's text with
// its link and key: neither the last one nor those the text outgrew while it was written.
class WipingMemory : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(alignment));
        return ::operator new(bytes);
    }
    void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override {
        detail::secure_zero(memory, bytes);
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(memory, std::align_val_t(alignment));
        } else {
            ::operator delete(memory);
        }
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The record as the file holds it, its link normalised and its panels validated again.
nlohmann::ordered_json settings_record(const Settings& settings, const FeedPolicy& policy) {
    nlohmann::ordered_json record;
    record["url"] = policy.normalize(settings.url());
    record["layout"] = settings.layout().to_json();
    record["panels"] = widget_layout(settings.panels());
    return record;
}

Settings parse_settings(const std::vector<std::uint8_t>& text, const FeedPolicy& policy) {
    const auto document = nlohmann::ordered_json::parse(text.begin(), text.end());
    if (!document.is_object() || !document.contains("url") || !document.contains("layout")) {
        throw InvalidValueError("members");
    }
    const auto& url = document.at("url");
    if (!url.is_string()) throw InvalidValueError(std::string(LINK_ERROR));
    const auto& layout = document.at("layout");
    if (!layout.is_object()) throw InvalidValueError("layout");
    const auto panels = document.find("panels");
    return Settings(policy.normalize(url.get_ref<const std::string&>()), Layout::from_json(layout),
                    panels == document.end() ? widget_layout() : widget_layout(*panels));
}

}  // namespace

namespace detail {

bool SaveFiles::create_exclusive(const fs::path& path) {
#ifdef _WIN32
    const int error = _wsopen_s(&descriptor_, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                                _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error == EEXIST) return false;
    if (error != 0) throw SystemError("Temporary settings file could not be created.");
#else
    descriptor_ = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor_ < 0) {
        if (errno == EEXIST) return false;
        throw SystemError("Temporary settings file could not be created.");
    }
#endif
    return true;
}

void SaveFiles::write_and_close(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int chunk = _write(descriptor_, bytes.data() + done,
                                 static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 20)));
#else
        const ssize_t chunk = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
        if (chunk < 0 && errno == EINTR) continue;
#endif
        if (chunk <= 0) throw SystemError("Temporary settings file could not be written.");
        done += static_cast<std::size_t>(chunk);
    }
    const int fd = descriptor_;
    descriptor_ = -1;
#ifdef _WIN32
    if (_close(fd) != 0) throw SystemError("Temporary settings file could not be written.");
#else
    if (::close(fd) != 0) throw SystemError("Temporary settings file could not be written.");
#endif
}

void SaveFiles::rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);  // replaces the target in one step, also on Windows
    if (ec) throw SystemError("Settings file could not be replaced.");
}

void SaveFiles::remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw SystemError("Temporary settings file could not be removed.");
}

void SaveFiles::abandon() noexcept {
    if (descriptor_ < 0) return;
#ifdef _WIN32
    _close(descriptor_);
#else
    ::close(descriptor_);
#endif
    descriptor_ = -1;
}

}  // namespace detail

SettingsStore::SettingsStore(fs::path directory, FeedPolicy policy)
    : SettingsStore(std::move(directory), std::move(policy), real_files()) {}

SettingsStore::SettingsStore(fs::path directory, FeedPolicy policy, detail::SaveFiles& files)
    : path_(std::move(directory) / SETTINGS_FILE), policy_(std::move(policy)), files_(&files) {}

std::optional<Settings> SettingsStore::load() const {
    std::error_code ec;
    const fs::file_status status = fs::status(path_, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    // Whatever went wrong, the user sees one message and never the cause, which could hold
    // a piece of the link.
    try {
        if (ec) throw SystemError("unknown");
        std::vector<std::uint8_t> text = unprotect(read_limited(path_));
        struct Wipe {
            std::vector<std::uint8_t>& bytes;
            ~Wipe() { detail::secure_zero(bytes.data(), bytes.size()); }
        } wipe{text};
        return parse_settings(text, policy_);
    } catch (...) {
        throw InvalidValueError(std::string(SETTINGS_LOAD_ERROR));
    }
}

std::string settings_text(const Settings& settings, const FeedPolicy& policy) {
    return write_json(settings_record(settings, policy));
}

void SettingsStore::save(const Settings& settings) const {
    std::vector<std::uint8_t> sealed;
    {
        WipingMemory wiping;
        const std::pmr::string text = write_json(settings_record(settings, policy_), &wiping);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        sealed = protect(std::span<const std::uint8_t>(bytes, text.size()));
    }

    const fs::path directory = path_.parent_path();
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw SystemError("Settings folder could not be created.");

    fs::path temporary;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) throw SystemError("Temporary settings file could not be created.");
        temporary = directory / temporary_name();
        if (files_->create_exclusive(temporary)) break;
    }

    std::exception_ptr failure;
    try {
        files_->write_and_close(sealed);
        files_->rename(temporary, path_);
    } catch (...) {
        failure = std::current_exception();
        files_->abandon();
    }
    // The temporary name never outlives the save; after a rename it is already gone.
    try {
        if (fs::symlink_status(temporary, ec).type() != fs::file_type::not_found) files_->remove(temporary);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void SettingsStore::forget() const {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) throw SystemError("Saved settings could not be removed.");
}

}  // namespace pelmora
