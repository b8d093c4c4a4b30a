#pragma once

#include <filesystem>

class QString;

namespace pelmora {

// The packaging self-test: renders the settings dialog and a local page off screen and
// writes its result file. Returns the exit status.
int run(const std::filesystem::path& output_name);

namespace detail {
// The fonts of the offscreen platform on Windows: QT_QPA_FONTDIR as it is, or, when it is not
// set, the "Fonts" folder under `system_root` (the SystemRoot variable). False when
// `system_root` is empty or the value names no existing folder.
bool use_font_directory(const QString& system_root);
}  // namespace detail

}  // namespace pelmora
