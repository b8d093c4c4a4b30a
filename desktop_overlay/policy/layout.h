#pragma once

#include <concepts>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace pelmora {

// The overlay's placement in whole percent: size 50..100 of the largest 16:9 box that fits
// the simulator's client area, horizontal and vertical 0..100 of the free space before it.
class Layout {
public:
    // Throws InvalidValueError("Overlay layout is invalid.") for a value out of range.
    explicit Layout(long long size = 100, long long horizontal = 50, long long vertical = 50);
    // A boolean or a fraction is never a placement value; refuse it at compile time instead
    // of letting it convert silently.
    template <typename S, typename H = long long, typename V = long long>
    requires(std::same_as<S, bool> || std::same_as<H, bool> || std::same_as<V, bool> || std::is_floating_point_v<S> ||
             std::is_floating_point_v<H> || std::is_floating_point_v<V>) explicit Layout(S, H = 50, V = 50) = delete;

    // The stored "layout" object: members by name, a missing one takes its default. Any other
    // name, a value that is not an exact integer (1.0 and true are not) or out of range
    // throws InvalidValueError("Overlay layout is invalid.").
    static Layout from_json(const nlohmann::ordered_json& members);

    int size() const { return size_; }
    int horizontal() const { return horizontal_; }
    int vertical() const { return vertical_; }

    // {"size": .., "horizontal": .., "vertical": ..} in this order.
    nlohmann::ordered_json to_json() const;

    bool operator==(const Layout&) const = default;

private:
    int size_;
    int horizontal_;
    int vertical_;
};

// A rectangle in physical screen pixels.
struct PixelBox {
    long long x, y, width, height;
    bool operator==(const PixelBox&) const = default;
};

// The overlay's rectangle inside the client rectangle `client` (32-bit coordinates, width and
// height above 0). Width or height can come out 0 for a client area of a pixel or two.
PixelBox overlay_bounds(const PixelBox& client, const Layout& layout);

}  // namespace pelmora
