#pragma once

// The Qt rooms' one text helper: the program's UTF-8 texts as Qt's.

#include <QString>

#include <string_view>

namespace pelmora {

// The program's texts are UTF-8; Qt's are UTF-16.
inline QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace pelmora
