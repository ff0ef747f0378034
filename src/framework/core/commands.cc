// One row per core command: its name, the arguments its body reads (which
// the page's declarations show) and its body in the area's file. All run on
// the main thread and are granted by the application's capability; state-
// changing window and web view commands, the log plugin's and the deep-link
// plugin's have no row, so the bridge refuses them as not allowed.
#include "framework/core/commands.h"

#include <array>

#include "framework/core/core_gtk.h"

namespace fw {
namespace {

// Turns a body function into the row's Handler at compile time through core::handler, so each row
// names its body once and the whole table stays constexpr.
template <core::Body body>
constexpr Handler on = core::handler<body>;

// Every row below runs synchronously and is granted by the application's capability; this name and
// the next only shorten the rows.
constexpr Mode kSync = Mode::Sync;
// A param declared Type::Any carries a fourth field such as "unknown[]", "string" or "boolean",
// the type the page's declarations show for a value the body checks itself. The text after a row's
// params is its declared result, with kRecord standing for objects.
constexpr Grant kGranted = Grant::Capability;
// The resource id required by the image, menu, resource and tray rows. resources_close reads it
// with Args::id, which takes only an unsigned integer below 2^53 and refuses negatives, fractions
// and exponents.
constexpr Param kRid{"rid", Type::Integer};
// The same key as optional, used by the three menu rows that set the application, window and help
// menus.
constexpr Param kOptionalRid{"rid", Type::Integer, Presence::Optional};
// An optional window label for the web view and window queries and the maximise toggle.
// Core::target_window reads this key as a string of at most 256 bytes and falls back to the
// calling window when it is absent; a label naming a missing or closed window is an error.
constexpr Param kLabel{"label", Type::String, Presence::Optional};
// A required path string for loading an image from a file and for three of the path rows; path_arg
// in the area's file reads it up to path::kMaxPathBytes bytes.
constexpr Param kPath{"path", Type::String};
// A rid and its size, a window's geometry and the like: records the page
// reads member by member.
constexpr std::string_view kRecord = "unknown";

// clang-format off
constexpr std::array kCore = std::to_array<Command>({
    {"plugin:app|info", kSync, kGranted, {},
     kRecord, on<core::app_info>},
    {"plugin:app|listen", kSync, kGranted, {{"event", Type::String}},
     "number", on<core::app_listen>},
    {"plugin:app|unlisten", kSync, kGranted, {{"id", Type::Integer}},
     "null", on<core::unlisten>},

    {"plugin:event|emit", kSync, kGranted, {{"event", Type::String}, {"payload", Type::Any, Presence::Optional}},
     "null", on<core::event_emit>},
    {"plugin:event|emit_to", kSync, kGranted, {{"target", Type::String}, {"event", Type::String}, {"payload", Type::Any, Presence::Optional}},
     "null", on<core::event_emit_to>},
    {"plugin:event|listen", kSync, kGranted, {{"event", Type::String}},
     "number", on<core::event_listen>},
    {"plugin:event|unlisten", kSync, kGranted, {{"id", Type::Integer}},
     "null", on<core::unlisten>},

    {"plugin:image|from_bytes", kSync, kGranted, {{"data", Type::String}},
     kRecord, on<core::image_from_bytes>},
    {"plugin:image|from_path", kSync, kGranted, {kPath},
     kRecord, on<core::image_from_path>},
    {"plugin:image|size", kSync, kGranted, {kRid},
     kRecord, on<core::image_size>},
    {"plugin:image|rgba", kSync, kGranted, {kRid},
     kRecord, on<core::image_rgba>},

    {"plugin:menu|create", kSync, kGranted, {{"items", Type::Any, Presence::Optional, "unknown[]"}},
     kRecord, on<core::menu_create>},
    {"plugin:menu|insert", kSync, kGranted, {kRid, {"parent", Type::String, Presence::Optional}, {"position", Type::Integer, Presence::Optional},
       {"items", Type::Any, Presence::Required, "unknown[]"}},
     "null", on<core::menu_insert>},
    {"plugin:menu|remove", kSync, kGranted, {kRid, {"id", Type::String}},
     "null", on<core::menu_remove>},
    {"plugin:menu|change", kSync, kGranted, {kRid, {"id", Type::String}, {"text", Type::Any, Presence::Optional, "string"},
       {"enabled", Type::Any, Presence::Optional, "boolean"}, {"checked", Type::Any, Presence::Optional, "boolean"}},
     "null", on<core::menu_change>},
    {"plugin:menu|items", kSync, kGranted, {kRid},
     kRecord, on<core::menu_items>},
    {"plugin:menu|popup", kSync, kGranted, {kRid, {"x", Type::Number}, {"y", Type::Number}},
     "null", on<core::menu_popup>},
    {"plugin:menu|set_app_menu", kSync, kGranted, {kOptionalRid},
     "null", on<core::menu_set_app_menu>},
    {"plugin:menu|set_window_menu", kSync, kGranted, {kOptionalRid},
     "null", on<core::menu_set_window_menu>},
    {"plugin:menu|set_help_menu", kSync, kGranted, {kOptionalRid},
     "null", on<core::menu_set_help_menu>},

    {"plugin:path|base_dir", kSync, kGranted, {{"directory", Type::String}},
     "string", on<core::path_base_dir>},
    {"plugin:path|join", kSync, kGranted, {{"paths", Type::Any, Presence::Required, "string[]"}},
     "string", on<core::path_join>},
    {"plugin:path|normalize", kSync, kGranted, {kPath},
     "string", on<core::path_normalize>},
    {"plugin:path|split", kSync, kGranted, {kPath},
     kRecord, on<core::path_split>},
    {"plugin:path|is_absolute", kSync, kGranted, {kPath},
     "boolean", on<core::path_is_absolute>},

    {"plugin:resources|close", kSync, kGranted, {kRid},
     "null", on<core::resources_close>},

    {"plugin:tray|create", kSync, kGranted, {{"id", Type::String, Presence::Optional}, {"title", Type::String, Presence::Optional},
       {"tooltip", Type::String, Presence::Optional}, {"visible", Type::Boolean, Presence::Optional},
       {"icon", Type::Integer, Presence::Optional}, {"menu", Type::Integer, Presence::Optional}},
     kRecord, on<core::tray_create>},
    {"plugin:tray|find", kSync, kGranted, {{"id", Type::String}},
     "number | null", on<core::tray_find>},
    {"plugin:tray|remove", kSync, kGranted, {kRid},
     "null", on<core::tray_remove>},
    {"plugin:tray|set_icon", kSync, kGranted, {kRid, {"icon", Type::Integer, Presence::Optional}},
     "null", on<core::tray_set_icon>},
    {"plugin:tray|set_menu", kSync, kGranted, {kRid, {"menu", Type::Integer, Presence::Optional}},
     "null", on<core::tray_set_menu>},
    {"plugin:tray|set_title", kSync, kGranted, {kRid, {"title", Type::String, Presence::Optional}},
     "null", on<core::tray_set_title>},
    {"plugin:tray|set_tooltip", kSync, kGranted, {kRid, {"tooltip", Type::String, Presence::Optional}},
     "null", on<core::tray_set_tooltip>},
    {"plugin:tray|set_visible", kSync, kGranted, {kRid, {"visible", Type::Boolean}},
     "null", on<core::tray_set_visible>},

    {"plugin:webview|list", kSync, kGranted, {},
     kRecord, on<core::webview_list>},
    {"plugin:webview|position", kSync, kGranted, {kLabel},
     kRecord, on<core::webview_position>},
    {"plugin:webview|size", kSync, kGranted, {kLabel},
     kRecord, on<core::webview_size>},
    {"plugin:webview|toggle_devtools", kSync, kGranted, {kLabel},
     kRecord, on<core::webview_toggle_devtools>},

    {"plugin:window|list", kSync, kGranted, {},
     "string[]", on<core::window_list>},
    {"plugin:window|title", kSync, kGranted, {kLabel},
     "string", on<core::window_title>},
    {"plugin:window|theme", kSync, kGranted, {kLabel},
     "'light' | 'dark'", on<core::window_theme>},
    {"plugin:window|scale_factor", kSync, kGranted, {kLabel},
     "number", on<core::window_scale_factor>},
    {"plugin:window|position", kSync, kGranted, {kLabel},
     kRecord, on<core::window_position>},
    {"plugin:window|size", kSync, kGranted, {kLabel},
     kRecord, on<core::window_size>},
    {"plugin:window|state", kSync, kGranted, {kLabel},
     kRecord, on<core::window_state>},
    {"plugin:window|monitors", kSync, kGranted, {kLabel},
     kRecord, on<core::window_monitors>},
    {"plugin:window|cursor_position", kSync, kGranted, {kLabel},
     kRecord, on<core::window_cursor_position>},
    {"plugin:window|toggle_maximize", kSync, kGranted, {kLabel},
     "null", on<core::window_toggle_maximize>},
});
// clang-format on

}  // namespace

// Hands out a view of the static table, which lives for the whole program, so the span stays
// valid; the application adds it to its registry alongside its own tables.
std::span<const Command> core_commands() { return kCore; }

}  // namespace fw
