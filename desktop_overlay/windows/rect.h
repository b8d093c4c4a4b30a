#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace pelmora {

namespace detail {
// An exact integer: any integer type except bool.
template <class T>
concept ExactInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

[[noreturn]] void coordinates_out_of_range();
}  // namespace detail

// A rectangle in physical screen pixels of the virtual desktop. Values of any integer type
// are accepted so that out-of-range ones are refused rather than cut; booleans and
// fractional values do not compile.
class Rect {
public:
    template <detail::ExactInteger X, detail::ExactInteger Y, detail::ExactInteger W, detail::ExactInteger H>
    Rect(X x, Y y, W width, H height) {
        if (!(std::in_range<std::int32_t>(x) && std::in_range<std::int32_t>(y) && std::in_range<std::int32_t>(width) &&
              std::in_range<std::int32_t>(height))) {
            detail::coordinates_out_of_range();
        }
        assign(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(width),
               static_cast<std::int32_t>(height));
    }
    template <class X, class Y, class W, class H>
    Rect(X, Y, W, H) = delete;  // "Window coordinates must be integers"

    std::int32_t x() const { return x_; }
    std::int32_t y() const { return y_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    bool operator==(const Rect&) const = default;

private:
    void assign(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

// The simulator's top-level window and its client area.
struct Target {
    std::uintptr_t handle;
    Rect rect;

    bool operator==(const Target&) const = default;
};

}  // namespace pelmora
