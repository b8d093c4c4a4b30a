// The scripts the surface runs in its page, the addresses it loads, and how it reads the
// page's answers.
#include "desktop_overlay/surface/page_scripts.h"

#include <algorithm>
#include <array>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/policy/json_text.h"

namespace pelmora {

// The documents of a surface tell themselves apart by a stamp that a script of the surface's
// own world put on them at their creation, before any script of the page ran. The page owns
// its address, its globals and its DOM, and rewrites them as it likes (history API, routers).
const QString HEALTH_SCRIPT = QStringLiteral(
    "(() => {"
    " const element = document.getElementById(\"connection\");"
    " const clear = (node) => node && getComputedStyle(node).backgroundColor === \"rgba(0, 0, 0, 0)\";"
    " return JSON.stringify({"
    "  state: element ? element.dataset.state : \"\","
    "  transparent: clear(document.body) && clear(document.documentElement),"
    "  document: globalThis.pelmoraDocument || null"
    " });"
    "})()");

const QString DOCUMENT_SCRIPT = QStringLiteral(
    "JSON.stringify({ document: globalThis.pelmoraDocument || null,"
    " complete: document.readyState === \"complete\" })");

namespace {

constexpr std::array<std::string_view, 6> FEED_STATES = {"live",    "ended",      "paused",
                                                         "waiting", "connecting", "disconnected"};

// Truthiness as the page's script language sees it.
bool truthy(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;  // NaN never reaches JSON text
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

}  // namespace

namespace detail {

QString layout_script(const nlohmann::ordered_json& panels, bool editing) {
    return QStringLiteral(
               "(() => { const editor = window.PelmoraOverlayLayout; if (!editor) return false;"
               " if (!editor.setLayout(") +
           qt_text(write_json(panels)) + QStringLiteral(")) return false; editor.setEditing(") +
           (editing ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("); return true; })()");
}

QString document_stamp_script(long long load) {
    return QStringLiteral(
               "globalThis.pelmoraDocument = \"%1:\" +"
               " Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join(\"\");")
        .arg(load);
}

std::string live_address(const FeedPolicy& policy, const std::string& normalized, long long sequence) {
    const SplitAddress parts = policy.parts(normalized);
    FormPairs pairs = form_decode(parts.query, true);
    pairs.emplace_back(std::string(LOAD_NUMBER_PAIR), std::to_string(sequence));
    return parts.scheme + "://" + parts.netloc + parts.path + "?" + form_encode(pairs) + "#" + parts.fragment;
}

std::string preview_address(const FeedPolicy& policy, const std::string& normalized) {
    const SplitAddress parts = policy.parts(normalized);
    // Each name at its first position with its last value.
    FormPairs pairs;
    auto set = [&pairs](const std::string& name, const std::string& value) {
        const auto found = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
        if (found == pairs.end())
            pairs.emplace_back(name, value);
        else
            found->second = value;
    };
    for (const auto& [name, value] : form_decode(parts.query, false)) set(name, value);
    set("demo", "1");
    return parts.scheme + "://" + parts.netloc + parts.path + "?" + form_encode(pairs);
}

nlohmann::json answer_json(const QVariant& answer) {
    if (answer.metaType().id() == QMetaType::QString) {
        nlohmann::json read = nlohmann::json::parse(answer.toString().toStdString(), nullptr, false);
        if (!read.is_discarded()) return read;
    }
    return nlohmann::json::object();
}

std::optional<std::string> answering_document(const QVariant& before, const QVariant& after) {
    const nlohmann::json first = answer_json(before);
    const nlohmann::json second = answer_json(after);
    const auto member = [](const nlohmann::json& answer, const char* name) {
        return answer.is_object() && answer.contains(name) ? answer[name] : nlohmann::json();
    };
    const nlohmann::json stamp = member(first, "document");
    if (!stamp.is_string() || member(first, "complete") != true || member(second, "document") != stamp) {
        return std::nullopt;
    }
    return stamp.get<std::string>();
}

bool health_answer_healthy(const QVariant& answer, std::string& state) {
    state.clear();
    const nlohmann::json parsed = answer_json(answer);
    if (!parsed.is_object()) return false;
    const auto found_state = parsed.find("state");
    if (found_state != parsed.end() && found_state->is_string()) state = found_state->get<std::string>();
    const auto transparent = parsed.find("transparent");
    const bool clear = transparent != parsed.end() && truthy(*transparent);
    const bool known = found_state != parsed.end() && found_state->is_string() &&
                       std::find(FEED_STATES.begin(), FEED_STATES.end(), state) != FEED_STATES.end();
    return clear && known;
}

}  // namespace detail

}  // namespace pelmora
