// The application configuration, compiled in: settings, the window table and
// the security policy. Nothing here is read from outside the program.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace morvo::config {

struct Settings {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view description;
    std::string_view authors;
    std::string_view page_folder;
};

/// One window record. Keys the desktop shell of this platform cannot honour
/// (shadow, taskbar styles of other systems) are kept so the table stays whole.
struct WindowConfig {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width;
    int height;
    bool create;
    bool visible;
    bool focus;
    bool focusable;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool fullscreen;
    bool maximized;
    bool center;
    std::optional<int> x;
    std::optional<int> y;
    bool transparent;
    bool decorations;
    bool shadow;
    bool always_on_top;
    bool always_on_bottom;
    bool skip_taskbar;
    bool visible_on_all_workspaces;
    bool content_protected;
    bool drag_drop_enabled;
    bool zoom_hotkeys_enabled;
    bool use_https_scheme;
    bool incognito;
    bool javascript_disabled;
    bool browser_extensions_enabled;
    bool allow_link_preview;
    bool general_autofill_enabled;
    bool hidden_title;
    bool accept_first_mouse;
    bool disable_input_accessory_view;
    int title_bar_style;  ///< 0: the default style
    std::string_view scroll_bar_style;
};

struct Security {
    std::string_view csp;
    bool freeze_prototype;
    bool asset_protocol_enabled;
};

const Settings& settings();
std::span<const WindowConfig> windows();
const Security& security();

}  // namespace morvo::config
