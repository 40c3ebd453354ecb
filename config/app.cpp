/*
 * Holds the compiled-in configuration as constexpr constants in an anonymous namespace and exposes
 * them through three accessors that return references or a span into those constants, so no copy
 * or allocation happens at call time. Both window records start as copies of one shared default
 * record and override only the fields where they differ. A change to the default record therefore
 * reaches both windows unless a builder overrides that field.
 */
#include "config/app.hpp"

#include <array>

namespace morvo::config {

namespace {

constexpr Settings kSettings{
    .product_name = "Morvo",
    .version = "0.1.0",
    .identifier = "io.kelbo.morvo",
    .package_name = "kelbo-morvo",
    .description = "Morvo, the RuduDuz watchdog: a desktop window driven by a JSON event stream on stdin",
    .authors = "",
    .page_folder = "ui",
};

// Base record copied by make_pet and make_walk. Its empty label, url and title and its zero size
// are always overwritten by both builders, so it never describes a usable window by itself.
constexpr WindowConfig kWindowDefaults{
    .label = "",
    .url = "",
    .title = "",
    .width = 0,
    .height = 0,
    .create = true,
    .visible = true,
    .focus = true,
    .focusable = true,
    .resizable = false,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .fullscreen = false,
    .maximized = false,
    .center = false,
    .x = std::nullopt,
    .y = std::nullopt,
    .transparent = true,
    .decorations = false,
    .shadow = false,
    .always_on_top = true,
    .always_on_bottom = false,
    .skip_taskbar = true,
    .visible_on_all_workspaces = false,
    .content_protected = false,
    .drag_drop_enabled = true,
    .zoom_hotkeys_enabled = false,
    .use_https_scheme = false,
    .incognito = false,
    .javascript_disabled = false,
    .browser_extensions_enabled = false,
    .allow_link_preview = true,
    .general_autofill_enabled = true,
    .hidden_title = false,
    .accept_first_mouse = false,
    .disable_input_accessory_view = false,
    .title_bar_style = 0,
    .scroll_bar_style = "default",
};

constexpr WindowConfig make_pet() {
    WindowConfig w = kWindowDefaults;
    w.label = "pet";
    w.url = "index.html";
    w.title = "Morvo";
    w.width = 300;
    w.height = 272;
    return w;
}

// Besides its own page, title and size, this window differs from the pet window only in starting
// hidden, unfocused, resizable and without drag and drop.
constexpr WindowConfig make_walk() {
    WindowConfig w = kWindowDefaults;
    w.label = "walk";
    w.url = "walk.html";
    w.title = "Morvo blast radius";
    w.width = 1280;
    w.height = 800;
    w.visible = false;
    w.focus = false;
    w.resizable = true;
    w.drag_drop_enabled = false;
    return w;
}

// Class template argument deduction gives std::array<WindowConfig, 2>, and the order here is the
// order windows() reports.
constexpr std::array kWindows{make_pet(), make_walk()};

constexpr Security kSecurity{
    .csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'",
    .freeze_prototype = false,
    .asset_protocol_enabled = false,
};

}  // namespace

const Settings& settings() { return kSettings; }
// The span refers to static storage, so it stays valid for the whole run of the program.
std::span<const WindowConfig> windows() { return kWindows; }
const Security& security() { return kSecurity; }

}  // namespace morvo::config
