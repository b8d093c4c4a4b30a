#pragma once

// The scripts the surface runs in its page, the addresses it loads, and how it reads the
// page's answers. Pure functions: no page, no engine.

#include <QString>
#include <QVariant>
#include <QWebEngineScript>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_overlay/policy/feed_policy.h"

namespace pelmora {

// The script world of the surface's own: the page's scripts cannot see or change what it holds.
inline constexpr quint32 SURFACE_WORLD = QWebEngineScript::ApplicationWorld;

// Run in the surface's world every 500 ms: the state of the element "connection", whether
// body and document element paint nothing, and which document answered, as JSON text.
extern const QString HEALTH_SCRIPT;
// Run in the surface's world around the layout script: which document it is, and whether it
// has finished loading, as JSON text.
extern const QString DOCUMENT_SCRIPT;

// The query pair that carries the load number of a live load.
inline constexpr std::string_view LOAD_NUMBER_PAIR = "n";

namespace detail {
// The layout script handing a validated panel layout document to the page's layout object;
// it yields true when the page took it.
QString layout_script(const nlohmann::ordered_json& panels, bool editing);
// Run at the creation of every main-frame document, in the surface's world: stamps the
// document with the load it belongs to (`load`) and a random name of its own.
QString document_stamp_script(long long load);
// The address of a live load: the normalised link with the pair "n" appended to its query.
std::string live_address(const FeedPolicy& policy, const std::string& normalized, long long sequence);
// The sample-mode address: blank pairs dropped, "demo" = "1"; no fragment, so no key.
std::string preview_address(const FeedPolicy& policy, const std::string& normalized);
// A script answer read as JSON text; anything else is an empty object.
nlohmann::json answer_json(const QVariant& answer);
// The stamp of the document that answered a sending of the layout script: the answers of the
// document script before and after it name the same stamped document, finished loading by
// the first. None otherwise.
std::optional<std::string> answering_document(const QVariant& before, const QVariant& after);
// Whether a health answer (JSON text, or anything else) reports a healthy page; the state
// text is set whenever the answer carries one.
bool health_answer_healthy(const QVariant& answer, std::string& state);
}  // namespace detail

}  // namespace pelmora
