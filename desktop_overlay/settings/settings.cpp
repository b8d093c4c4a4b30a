#include "desktop_overlay/settings/settings.h"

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

std::optional<TemporaryFile> SaveFiles::create_exclusive(const fs::path& path) { return TemporaryFile::create(path); }

void SaveFiles::write_and_close(TemporaryFile& file, std::span<const std::uint8_t> bytes) {
    file.write(bytes);
    file.close();
}

void SaveFiles::rename(TemporaryFile& file, const fs::path& to) { file.rename_to(to); }

void SaveFiles::remove(TemporaryFile& file) { file.remove(); }

}  // namespace detail

Protection windows_protection() { return {protect, unprotect}; }

SettingsStore::SettingsStore(fs::path directory, FeedPolicy policy)
    : SettingsStore(std::move(directory), std::move(policy), real_files()) {}

SettingsStore::SettingsStore(fs::path directory, FeedPolicy policy, Protection protection)
    : SettingsStore(std::move(directory), std::move(policy), real_files()) {
    protection_ = std::move(protection);
}

SettingsStore::SettingsStore(fs::path directory, FeedPolicy policy, detail::SaveFiles& files)
    : path_(std::move(directory) / SETTINGS_FILE),
      policy_(std::move(policy)),
      files_(&files),
      protection_(windows_protection()) {}

std::optional<Settings> SettingsStore::load() const {
    std::error_code ec;
    const fs::file_status status = fs::status(path_, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    // Whatever went wrong, the user sees one message and never the cause, which could hold
    // a piece of the link.
    try {
        if (ec) throw SystemError("unknown");
        std::vector<std::uint8_t> text = protection_.unprotect(read_limited(path_));
        struct Wipe {
            std::vector<std::uint8_t>& bytes;
            ~Wipe() { detail::secure_zero(bytes.data(), bytes.size()); }
        } wipe{text};
        return parse_settings(text, policy_);
    } catch (const UnavailableError&) {
        throw;  // says what the system lacks; the file stays for when it is back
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
        sealed = protection_.protect(std::span<const std::uint8_t>(bytes, text.size()));
    }

    const fs::path directory = path_.parent_path();
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw SystemError("Settings folder could not be created.");

    std::optional<detail::TemporaryFile> temporary;
    for (int attempt = 0; !temporary; ++attempt) {
        if (attempt == 100) throw SystemError("Temporary settings file could not be created.");
        temporary = files_->create_exclusive(directory / temporary_name());
    }

    try {
        files_->write_and_close(*temporary, sealed);
        files_->rename(*temporary, path_);  // takes the temporary name along
    } catch (...) {
        // The first failure is the one reported. The temporary name never outlives the save:
        // should this removal fail too, the file tries once more as it ends.
        try {
            files_->remove(*temporary);
        } catch (...) {}
        throw;
    }
}

void SettingsStore::forget() const {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) throw SystemError("Saved settings could not be removed.");
}

}  // namespace pelmora
