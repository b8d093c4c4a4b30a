#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/policy/widget_layout.h"
#include "desktop_overlay/settings/temporary_file.h"

namespace pelmora {

inline constexpr std::string_view SETTINGS_LOAD_ERROR =
    "Saved overlay settings could not be read. Paste your private link again.";
inline constexpr std::size_t SETTINGS_READ_LIMIT = 16384;

// The private link, the overlay's placement and the panel layout document. It checks nothing
// itself: its makers validate, and the store validates again on save. Deliberately without
// any rendering as text, so the link cannot reach a message or a log through it.
class Settings {
public:
    explicit Settings(std::string url, Layout layout = Layout(), nlohmann::ordered_json panels = widget_layout())
        : url_(std::move(url)), layout_(layout), panels_(std::move(panels)) {}

    const std::string& url() const { return url_; }
    const Layout& layout() const { return layout_; }
    const nlohmann::ordered_json& panels() const { return panels_; }

private:
    std::string url_;
    Layout layout_;
    nlohmann::ordered_json panels_;
};

namespace detail {

// The file operations of a save, replaceable so that tests can make each one fail.
class SaveFiles {
public:
    virtual ~SaveFiles() = default;
    // A new file under `path`, open for writing; none when the name exists. SystemError on
    // any other failure.
    virtual std::optional<TemporaryFile> create_exclusive(const std::filesystem::path& path);
    virtual void write_and_close(TemporaryFile& file, std::span<const std::uint8_t> bytes);
    virtual void rename(TemporaryFile& file, const std::filesystem::path& to);
    // Removes the file's name if it still exists.
    virtual void remove(TemporaryFile& file);
};

}  // namespace detail

// How the file's bytes are sealed for the current user and opened again. Either may fail with
// UnavailableError, whose text the user sees, when the system cannot do it now.
struct Protection {
    using Transform = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    Transform protect;
    Transform unprotect;
};

// Windows' data protection for the current user (the Win32 boundary).
Protection windows_protection();

// Keeps one Settings record, encrypted for the current user, in "settings.dpapi" of the data
// directory; every save replaces the file atomically. Links are normalised with the given
// policy on the way in and out. Sealed with Windows' data protection unless told otherwise.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path directory, FeedPolicy policy);
    SettingsStore(std::filesystem::path directory, FeedPolicy policy, Protection protection);
    // For tests: the file operations of save.
    SettingsStore(std::filesystem::path directory, FeedPolicy policy, detail::SaveFiles& files);

    // None without a file; InvalidValueError(SETTINGS_LOAD_ERROR) for anything wrong with it,
    // or the protection's UnavailableError: the file is then left as it is.
    std::optional<Settings> load() const;
    void save(const Settings& settings) const;
    void forget() const;

    const std::filesystem::path& path() const { return path_; }
    const FeedPolicy& policy() const { return policy_; }

private:
    std::filesystem::path path_;
    FeedPolicy policy_;
    detail::SaveFiles* files_;
    Protection protection_;
};

// The one-line JSON text of a record as the settings file holds it (before encryption);
// validates link and panels first.
std::string settings_text(const Settings& settings, const FeedPolicy& policy);

}  // namespace pelmora
