/*
 * Takes a key combination for the whole screen with passive grabs on the root window, and picks
 * its presses out of the connection's events. grab() works out from the server's keyboard mapping
 * which keycodes and modifier bits to ask for, and leaves them in grabs_, wanted_ and ignored_,
 * which is_press() reads. grab() ends with the full set of grabs or with none, so an empty grabs_
 * means that nothing is held.
 */
#include "desktop_overlay/x11/hotkey.h"

#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "desktop_overlay/failures.h"

namespace pelmora::x11 {

namespace {
// Key symbols (X11's keysymdef.h).
constexpr xcb_keysym_t KEY_O = 0x006f;
constexpr xcb_keysym_t KEY_ALT_LEFT = 0xffe9;
constexpr xcb_keysym_t KEY_ALT_RIGHT = 0xffea;
constexpr xcb_keysym_t KEY_NUM_LOCK = 0xff7f;
constexpr std::uint16_t BUTTONS = XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_2 | XCB_KEY_BUT_MASK_BUTTON_3 |
                                  XCB_KEY_BUT_MASK_BUTTON_4 | XCB_KEY_BUT_MASK_BUTTON_5;
constexpr std::uint8_t SENT_BY_CLIENT = 0x80;  // the flag of an event that SendEvent made

struct FreeSymbols {
    void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};

std::vector<xcb_keycode_t> keycodes(xcb_key_symbols_t* symbols, xcb_keysym_t symbol) {
    std::vector<xcb_keycode_t> keys;
    // The list is malloc'd and ends with XCB_NO_SYMBOL; it is null when no key carries the symbol,
    // which callers see as an empty vector.
    xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, symbol);
    if (found == nullptr) return keys;
    for (const xcb_keycode_t* key = found; *key != XCB_NO_SYMBOL; ++key) keys.push_back(*key);
    std::free(found);
    return keys;
}

// The modifier that one of `keys` sets, as a mask; 0 when none does.
std::uint16_t modifier_of(const xcb_get_modifier_mapping_reply_t& mapping, const std::vector<xcb_keycode_t>& keys) {
    const int per_modifier = mapping.keycodes_per_modifier;
    const xcb_keycode_t* mapped = xcb_get_modifier_mapping_keycodes(&mapping);
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < per_modifier; ++i) {
            // The table has a row of per_modifier slots for each modifier, with 0 in unused slots.
            // At 4 slots a row, a key at index 12 is in row 3, which gives 1 << 3 = 8, Mod1.
            const xcb_keycode_t key = mapped[modifier * per_modifier + i];
            if (key != XCB_NO_SYMBOL && std::find(keys.begin(), keys.end(), key) != keys.end()) {
                return static_cast<std::uint16_t>(1U << modifier);
            }
        }
    }
    return 0;
}
}  // namespace

bool Hotkey::grab() {
    if (grabbed()) return true;
    if (!display_.usable()) return false;
    xcb_connection_t* c = display_.connection();
    // The keyboard's mapping and its modifiers' come in one round trip.
    const xcb_get_modifier_mapping_cookie_t mapping_cookie = xcb_get_modifier_mapping(c);
    const std::unique_ptr<xcb_key_symbols_t, FreeSymbols> symbols(xcb_key_symbols_alloc(c));
    const Reply<xcb_get_modifier_mapping_reply_t> mapping(xcb_get_modifier_mapping_reply(c, mapping_cookie, nullptr));
    if (!symbols || !mapping) return false;
    const std::vector<xcb_keycode_t> keys = keycodes(symbols.get(), KEY_O);
    if (keys.empty()) return false;
    std::vector<xcb_keycode_t> alt_keys = keycodes(symbols.get(), KEY_ALT_LEFT);
    const std::vector<xcb_keycode_t> alt_right = keycodes(symbols.get(), KEY_ALT_RIGHT);
    alt_keys.insert(alt_keys.end(), alt_right.begin(), alt_right.end());
    std::uint16_t alt = modifier_of(*mapping, alt_keys);
    // With no Alt key on a modifier, a 0 here would leave Control alone as the wanted set.
    if (alt == 0) alt = XCB_MOD_MASK_1;
    const std::uint16_t num_lock = modifier_of(*mapping, keycodes(symbols.get(), KEY_NUM_LOCK));
    wanted_ = XCB_MOD_MASK_CONTROL | alt;
    // With Alt on Mod1 and Num Lock on Mod2, wanted_ is 0x4 | 0x8 = 0xC. A press with both locks
    // on has state 0x1E, which is_press() brings back to 0xC by clearing 0x2 and 0x10.
    ignored_ = XCB_MOD_MASK_LOCK | num_lock | BUTTONS;

    // A grab names its modifiers exactly: one for each state of the locks.
    std::vector<std::uint16_t> locks{0, XCB_MOD_MASK_LOCK};
    // Without a Num Lock modifier these masks would only repeat the first two. With one, each
    // keycode takes four grabs.
    if (num_lock != 0) locks.insert(locks.end(), {num_lock, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock)});
    std::vector<std::pair<Grab, xcb_void_cookie_t>> asked;
    for (const xcb_keycode_t key : keys) {
        for (const std::uint16_t lock : locks) {
            const Grab wanted{key, static_cast<std::uint16_t>(wanted_ | lock)};
            // The 0 is owner_events: events then name the root as their window, which is_press()
            // checks. The requests all go out before the first answer is awaited.
            asked.emplace_back(wanted, xcb_grab_key_checked(c, 0, display_.root(), wanted.modifiers, key,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
    }
    bool taken = false;
    for (const auto& [wanted, cookie] : asked) {
        const Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error) {
            taken = true;
        } else {
            // Just the accepted grabs are kept, so that ungrab_all() gives back exactly what was
            // taken.
            grabs_.push_back(wanted);
        }
    }
    // A connection that breaks during the checks yields no error object, so a lack of errors alone
    // does not prove that the grabs stand.
    if (!taken && display_.usable()) return true;
    // Waited for, so that what was let go is free for others once this returns.
    ungrab_all();
    return false;
}

void Hotkey::release() {
    if (grabs_.empty()) return;
    held_ = false;
    const std::uint8_t refused = ungrab_all();
    if (refused != 0) throw SystemError("X11 hotkey removal failed (error " + std::to_string(refused) + ")");
}

std::uint8_t Hotkey::ungrab_all() {
    xcb_connection_t* c = display_.connection();
    std::vector<xcb_void_cookie_t> cookies;
    for (const Grab& held : grabs_) {
        cookies.push_back(xcb_ungrab_key_checked(c, held.key, display_.root(), held.modifiers));
    }
    // Cleared before the answers are in: grabbed() is false afterwards even when the server
    // refused, and a second release() does nothing.
    grabs_.clear();
    std::uint8_t refused = 0;
    for (const xcb_void_cookie_t cookie : cookies) {
        const Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error && refused == 0) refused = error->error_code;
    }
    return refused;
}

bool Hotkey::is_press(const xcb_generic_event_t& event) {
    if (grabs_.empty() || (event.response_type & SENT_BY_CLIENT) != 0) return false;
    const std::uint8_t type = event.response_type & ~SENT_BY_CLIENT;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    // Presses and releases share one layout, which the generic event holds.
    static_assert(sizeof(xcb_key_press_event_t) <= sizeof(xcb_generic_event_t));
    xcb_key_press_event_t key;
    std::memcpy(&key, &event, sizeof key);
    const bool ours = key.event == display_.root() &&
                      std::any_of(grabs_.begin(), grabs_.end(), [&key](const Grab& g) { return g.key == key.detail; });
    if (!ours) return false;
    // Modifiers are not compared for a release: Ctrl or Alt may go up before the O key, and held_
    // must be cleared all the same.
    if (type == XCB_KEY_RELEASE) {
        held_ = false;
        last_release_ = key.time;
        return false;
    }
    if ((key.state & ~ignored_) != wanted_) return false;
    // A held key repeats: as presses alone, or where the client did not ask for that, as a
    // release and a press with one time stamp.
    const bool repeat = held_ || (last_release_ != 0 && key.time == last_release_);
    held_ = true;
    // A press at time 1000 counts; a repeat's release and press, both at 1500, do not; a release
    // at 2000 and a press at 2300 count again.
    return !repeat;
}

}  // namespace pelmora::x11
