#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// The identity of a build that was not packaged. Never validated, never written into VERSION.
inline constexpr std::string_view SOURCE_VERSION = "development (source)";

inline constexpr std::string_view VERSION_PATTERN_ERROR =
    "Overlay version must be YYYY.MM.DD.N (PR builds may use N=0).";
inline constexpr std::string_view VERSION_DATE_ERROR = "Overlay version is not a calendar date.";
inline constexpr std::string_view VERSION_REVISION_ERROR =
    "Overlay revision exceeds the Windows version field limit (65535).";
inline constexpr std::string_view VERSION_TOOL_USAGE = "Usage: version <build-directory> <YYYY.MM.DD.N>";

struct VersionTuple {
    int year;
    int month;
    int day;
    int revision;
    bool operator==(const VersionTuple&) const = default;
};

// Parses a release identity YYYY.MM.DD.N. Removes no white space. InvalidValueError otherwise.
VersionTuple version_tuple(std::string_view value);

// The identity of the running build: SOURCE_VERSION in a development build; in a packaged
// build the stripped, validated content of VERSION in the executable's directory, read anew
// on every call. SystemError when the file cannot be read, InvalidValueError when its text is
// not UTF-8 or not an identity.
std::string get_version();

// Writes the identity and a line break to the file, or to standard output without one.
// Returns 0, or 1 on any failure, reporting nothing.
int report_version(const std::optional<std::filesystem::path>& output_name = std::nullopt);

// Writes VERSION and file_version_info.txt into the directory (created when missing).
void write_build_metadata(const std::filesystem::path& directory, std::string_view value);

// The build tool's command line; returns the exit status.
int version_tool_main(int argc, const char* const* argv);

// True in a packaged build.
bool packaged_build();

// The directory of the running executable; SystemError when it cannot be determined.
std::filesystem::path resource_directory();

// The platform's text line break, used for every text file the program writes.
#ifdef _WIN32
inline constexpr std::string_view LINE_BREAK = "\r\n";
#else
inline constexpr std::string_view LINE_BREAK = "\n";
#endif

// The version resource description (a resource script VERSIONINFO block) for an identity.
std::string version_resource_text(std::string_view value, const VersionTuple& numbers);

}  // namespace pelmora
