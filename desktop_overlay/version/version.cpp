/*
 * Reads, checks and writes the program's release identity. At run time get_version takes it from
 * the VERSION file of a packaged build, and report_version passes it on as text and an exit
 * status. At build time version_tool_main leads to write_build_metadata, which writes that same
 * VERSION file and a resource script. Both paths go through version_tuple, so a packaged program
 * accepts what the tool wrote, once the line break is stripped.
 */
#include "desktop_overlay/version/version.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "desktop_overlay/base/utf8.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/version/executable.h"

namespace pelmora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`, or -1 when any of them is not an ASCII digit.
int read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // The text is indexed without a bounds check, so the caller must have tested its length. With
    // at most five digits asked for, the value cannot overflow.
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool calendar_date(int year, int month, int day) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    // February gains a day in leap years: 2000 and 2024 have 29 days, 1900 has 28.
    const int last = days[static_cast<std::size_t>(month - 1)] + ((month == 2 && leap_year(year)) ? 1 : 0);
    return day <= last;
}

// Unicode's White_Space property. The byte-order mark is not white space.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end; none when it is not strict UTF-8.
std::optional<std::string> strip_unicode_space(const std::string& bytes) {
    // These starting values cross over, so text that is empty or all white space leaves begin past
    // or at end and gives an empty string. For " a b " begin becomes 1 and end 4, keeping the
    // inner space.
    std::size_t begin = bytes.size(), end = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        // The loop has no step of its own and relies on this call to move pos past the code point.
        const auto code_point = detail::next_code_point(bytes, pos);
        if (!code_point) return std::nullopt;
        if (unicode_space(*code_point)) continue;
        begin = std::min(begin, start);
        end = pos;
    }
    return begin < end ? bytes.substr(begin, end - begin) : std::string();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SystemError("Release identity file could not be read.");
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw SystemError("Release identity file could not be read.");
    return content;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw SystemError("Build metadata file could not be written.");
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
    // test below. The destructor would hide it.
    out.close();
    if (!out) throw SystemError("Build metadata file could not be written.");
}

}  // namespace

VersionTuple version_tuple(std::string_view value) {
    // [0-9]{4}\.[0-9]{2}\.[0-9]{2}\.(?:0|[1-9][0-9]{0,4}), as a whole.
    const std::size_t revision_length = value.size() >= 11 ? value.size() - 11 : 0;
    // The date and its three dots take 11 characters, so one to five revision digits make 12 to
    // 16. A leading zero passes only alone: 2024.05.01.0 fits, 2024.05.01.07 does not. The size
    // tests come first because they keep the indexing inside the text.
    const bool shape = value.size() >= 12 && value.size() <= 16 && value[4] == '.' && value[7] == '.' &&
                       value[10] == '.' && (revision_length == 1 || value[11] != '0');
    // A wrong shape skips the reads, which could run past a short text, and ends in the same error
    // as a character that is no digit.
    const int year = shape ? read_digits(value, 0, 4) : -1;
    const int month = shape ? read_digits(value, 5, 2) : -1;
    const int day = shape ? read_digits(value, 8, 2) : -1;
    const int revision = shape ? read_digits(value, 11, revision_length) : -1;
    if (year < 0 || month < 0 || day < 0 || revision < 0) {
        throw InvalidValueError(std::string(VERSION_PATTERN_ERROR));
    }
    if (!calendar_date(year, month, day)) throw InvalidValueError(std::string(VERSION_DATE_ERROR));
    // Five digits reach 99999, more than the 16 bits of a Windows version field hold.
    if (revision > 65535) throw InvalidValueError(std::string(VERSION_REVISION_ERROR));
    return {year, month, day, revision};
}

bool packaged_build() {
#ifdef PELMORA_PACKAGED_BUILD
    return true;
#else
    return false;
#endif
}

std::filesystem::path resource_directory() { return executable_directory(); }

std::string get_version() {
    // A development build returns before any file is touched, so it needs no VERSION file; its
    // text would not pass version_tuple.
    if (!packaged_build()) return std::string(SOURCE_VERSION);
    const std::string bytes = read_file(resource_directory() / "VERSION");
    const std::optional<std::string> stripped = strip_unicode_space(bytes);
    if (!stripped) throw InvalidValueError(std::string(VERSION_PATTERN_ERROR));
    // Called only for the exception it throws on a bad identity; the text itself is returned,
    // leading zeros included.
    version_tuple(*stripped);
    return *stripped;
}

int report_version(const std::optional<std::filesystem::path>& output_name) {
    try {
        const std::string identity = get_version();
        if (output_name) {
            // The file is opened in binary mode, so the line break must be spelled out here.
            write_file(*output_name, identity + std::string(LINE_BREAK));
            return 0;
        }
        if (!has_standard_output()) return 1;
        // Text mode supplies the platform's line break on standard output.
        std::cout << identity << '\n' << std::flush;
        // The flush above makes a failed write show in the stream's state before the exit status
        // is chosen.
        return std::cout ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

std::string version_resource_text(std::string_view value, const VersionTuple& n) {
    const std::string nl(LINE_BREAK);
    // The numeric fields drop leading zeros, so 2024.05.01.7 becomes 2024,5,1,7, while the string
    // values below keep the identity as written.
    const std::string numbers = std::to_string(n.year) + "," + std::to_string(n.month) + "," + std::to_string(n.day) +
                                "," + std::to_string(n.revision);
    // This text goes into quoted strings without escaping, so the caller must have validated it,
    // as write_build_metadata does.
    const std::string id(value);
    std::ostringstream rc;
    // The file date stays 0, 0: resource scripts have no statement for it and rc/windres
    // leave both halves zero.
    rc << "1 VERSIONINFO" << nl << "FILEVERSION " << numbers << nl << "PRODUCTVERSION " << numbers << nl
       << "FILEFLAGSMASK 0x3fL" << nl << "FILEFLAGS 0x0L" << nl << "FILEOS 0x40004L" << nl << "FILETYPE 0x1L" << nl
       << "FILESUBTYPE 0x0L" << nl << "BEGIN" << nl << "  BLOCK \"StringFileInfo\"" << nl << "  BEGIN" << nl
       << "    BLOCK \"040904B0\"" << nl << "    BEGIN" << nl << "      VALUE \"CompanyName\", \"Pelmora\"" << nl
       << "      VALUE \"FileDescription\", \"Pelmora Overlay\"" << nl << "      VALUE \"FileVersion\", \"" << id
       << "\"" << nl << "      VALUE \"InternalName\", \"PelmoraOverlay\"" << nl
       << "      VALUE \"LegalCopyright\", \"Copyright (C) Pelmora\"" << nl
       << "      VALUE \"OriginalFilename\", \"PelmoraOverlay.exe\"" << nl
       << "      VALUE \"ProductName\", \"Pelmora Overlay\"" << nl << "      VALUE \"ProductVersion\", \"" << id << "\""
       << nl << "    END" << nl << "  END" << nl << "  BLOCK \"VarFileInfo\"" << nl << "  BEGIN" << nl
       << "    VALUE \"Translation\", 1033, 1200" << nl << "  END" << nl << "END" << nl;
    return rc.str();
}

void write_build_metadata(const std::filesystem::path& directory, std::string_view value) {
    // Parsing comes first so that a bad identity throws before a directory or file is created.
    const VersionTuple numbers = version_tuple(value);
    std::error_code ec;
    // A directory that already exists is no error here, so a build can run again over its own
    // output.
    std::filesystem::create_directories(directory, ec);
    if (ec) throw SystemError("Build directory could not be created.");
    write_file(directory / "VERSION", std::string(value) + std::string(LINE_BREAK));
    write_file(directory / "file_version_info.txt", version_resource_text(value, numbers));
}

int version_tool_main(int argc, const char* const* argv) {
    if (argc != 3) {
        std::cerr << VERSION_TOOL_USAGE << '\n';
        return 1;
    }
    try {
        write_build_metadata(std::filesystem::path(argv[1]), argv[2]);
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << '\n';
        return 1;
    }
}

}  // namespace pelmora
