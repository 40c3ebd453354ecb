#pragma once

#include <string_view>

namespace morvo::shell {

/// The host bridge script, compiled in from bridge.js: it defines
/// `hostBridge` in every page of the app's origin before the page's own scripts.
extern const std::string_view bridge_script;

/// Channel names of the shell's own drag-and-drop reports to a window's page.
inline constexpr std::string_view kDragEnter = "morvo-shell://drag-enter";
inline constexpr std::string_view kDragOver = "morvo-shell://drag-over";
inline constexpr std::string_view kDragDrop = "morvo-shell://drag-drop";
inline constexpr std::string_view kDragLeave = "morvo-shell://drag-leave";

/// The page-side entry that host-to-page deliveries call.
inline constexpr std::string_view kDeliverFunction = "window.__MORVO_BRIDGE__.deliver";

}  // namespace morvo::shell
