/*
 * Supplies the out-of-line half of building a rectangle: the constructor's range check comes
 * first, then `assign` refuses an empty size before it writes a field.
 */
#include "desktop_overlay/windows/rect.h"

#include "desktop_overlay/failures.h"

namespace pelmora {

void detail::coordinates_out_of_range() { throw InvalidValueError("Window coordinates exceed the Win32 range"); }

void Rect::assign(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) {
        throw InvalidValueError("Window client dimensions must be positive");
    }
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
}

}  // namespace pelmora
