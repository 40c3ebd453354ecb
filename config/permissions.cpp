/*
 * Builds, on first use, the access table the pages are checked against. Each module listed below
 * gets a manifest, and an umbrella "core" manifest gets a default set naming each module's default
 * set. The single grant is then expanded through those sets into allowed and denied command
 * tables. make_manifest gives every listed command both an allow and a deny permission, but only
 * the listed defaults join the module's default set. Resolver follows set members recursively
 * through split_member and records each reached command under command_key, tagged with the grant
 * entry. acl() keeps the result in a function-local static, so later calls share it.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace morvo::config {

namespace {

// Each built-in module with the commands of its default set and the others
// it defines. Only the commands our pages may reach, and the window changes
// they must not, are listed; a module's other commands would add nothing to
// the grant.
constexpr std::string_view kApp[] = {"bundle_type",
                                     "identifier",
                                     "name",
                                     "register_listener",
                                     "remove_listener",
                                     "shell_version",
                                     "supports_multiple_windows",
                                     "version"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_icon_with_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
// These three get allow and deny permissions but stay out of core:window's default set, so each is
// reachable only when a grant names it. Of the three, only start_dragging is named, in
// kGrantItems.
constexpr std::string_view kWindowOthers[] = {"hide", "set_size", "start_dragging"};

// defaults feed the module's default set and others are defined without joining it; both are spans
// over the static arrays above.
struct ModuleSpec {
    std::string_view name;
    std::span<const std::string_view> defaults;
    std::span<const std::string_view> others;
};

// Each name must match the module prefix used in kCoreDefaults, because Resolver::item silently
// grants nothing for a module it cannot find.
constexpr ModuleSpec kModules[] = {
    {"core:app", kApp, {}},
    {"core:event", kEvent, {}},
    {"core:image", kImage, {}},
    {"core:menu", kMenu, {}},
    {"core:path", kPath, {}},
    {"core:resources", kResources, {}},
    {"core:tray", kTray, {}},
    {"core:webview", kWebview, {}},
    {"core:window", kWindow, kWindowOthers},
};

// The default sets "core" gathers, in its order.
constexpr std::array<std::string_view, 9> kCoreDefaults = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// The grant `window-pages`.
constexpr std::array<std::string_view, 2> kGrantWindows = {"pet", "walk"};
// split_member turns "core:default" into module "core" and member "default", which is the core
// manifest's default set, and turns the second item into module "core:window" and permission
// "allow-start-dragging".
constexpr std::array<std::string_view, 2> kGrantItems = {"core:default",
                                                         "core:window:allow-start-dragging"};

// Permission names use hyphens where command names use underscores: "start_dragging" becomes
// "start-dragging". The allow and deny lists keep the command as written.
std::string hyphenated(std::string_view command) {
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// For "set_icon" in kMenu this adds "allow-set-icon" with allow {"set_icon"} and "deny-set-icon"
// with deny {"set_icon"}. A command listed twice overwrites the same two map entries, but it is
// pushed into the default set twice.
Manifest make_manifest(const ModuleSpec& spec) {
    Manifest m;
    m.default_set.identifier = "default";
    auto add = [&](std::string_view command, bool in_default) {
        const std::string name = hyphenated(command);
        m.permissions["allow-" + name] = {"allow-" + name, {std::string(command)}, {}};
        m.permissions["deny-" + name] = {"deny-" + name, {}, {std::string(command)}};
        if (in_default) m.default_set.permissions.push_back("allow-" + name);
    };
    for (auto c : spec.defaults) add(c, true);
    for (auto c : spec.others) add(c, false);
    return m;
}

/// "core:window:allow-x" names module "core:window" and member "allow-x";
/// an unqualified member belongs to `home`.
std::pair<std::string_view, std::string_view> split_member(std::string_view member,
                                                           std::string_view home) {
    // rfind splits at the last colon, so a module name that contains colons stays whole:
    // "core:event:default" becomes ("core:event", "default").
    const auto colon = member.rfind(':');
    if (colon == std::string_view::npos) return {home, member};
    return {member.substr(0, colon), member.substr(colon + 1)};
}

// Example: module "core:window" and command "start_dragging" give "plugin:window|start_dragging".
// Module "core" has no "core:" prefix and would stay "core".
std::string command_key(std::string_view module, std::string_view command) {
    constexpr std::string_view kCore = "core:";
    if (module.starts_with(kCore)) module.remove_prefix(kCore.size());
    return "plugin:" + std::string(module) + "|" + std::string(command);
}

class Resolver {
public:
    Resolver(Acl& acl, const GrantEntry& entry) : acl_(acl), entry_(entry) {}

    // A name equal to the module's default-set identifier expands each member, sending qualified
    // members to their own module and unqualified ones to this module. Any other name is looked up
    // as a permission. An unknown module or name is ignored without any error.
    void item(std::string_view module, std::string_view name, int depth = 0) {
        // Sets nest only a level or two; the bound keeps a cycle from looping.
        if (depth > 16) return;
        auto m = acl_.manifests.find(module);
        if (m == acl_.manifests.end()) return;
        if (name == m->second.default_set.identifier) {
            for (const auto& member : m->second.default_set.permissions) {
                auto [mod, sub] = split_member(member, module);
                item(mod, sub, depth + 1);
            }
            return;
        }
        auto p = m->second.permissions.find(name);
        if (p == m->second.permissions.end()) return;
        // Allow and deny go to separate tables, and both are keyed with the command's underscored
        // spelling.
        for (const auto& c : p->second.allow) add(acl_.allowed, command_key(module, c));
        for (const auto& c : p->second.deny) add(acl_.denied, command_key(module, c));
    }

private:
    // operator[] creates the key if it is absent. The entry is appended only if no equal entry
    // (all five fields compared) is already there, so a command reached through two sets is
    // recorded once.
    void add(CommandTable& table, std::string key) {
        auto& entries = table[std::move(key)];
        const bool known = std::any_of(entries.begin(), entries.end(), [&](const GrantEntry& e) {
            return e.origin == entry_.origin && e.windows == entry_.windows &&
                   e.webviews == entry_.webviews && e.urls == entry_.urls &&
                   e.scope == entry_.scope;
        });
        if (!known) entries.push_back(entry_);
    }

    // Both members are references. The Resolver must not outlive the Acl and the entry it was
    // built with, which resolve keeps on its own stack.
    Acl& acl_;
    const GrantEntry& entry_;
};

// The core manifest has no permissions of its own, only a default set whose members are all fully
// qualified module default sets.
Acl resolve() {
    Acl acl;
    Manifest core;
    core.default_set.identifier = "default";
    core.default_set.permissions.assign(kCoreDefaults.begin(), kCoreDefaults.end());
    acl.manifests.emplace("core", std::move(core));
    for (const auto& spec : kModules)
        acl.manifests.emplace(std::string(spec.name), make_manifest(spec));

    // One entry is shared by every command the grant reaches: local origin, windows "pet" and
    // "walk", and no urls, webviews or scope.
    GrantEntry entry;
    entry.origin = Origin::local;
    entry.windows.assign(kGrantWindows.begin(), kGrantWindows.end());
    Resolver resolver(acl, entry);
    // Trace: "core:default" expands to "core:window:default", which expands to
    // "allow-activity-name", which records allowed["plugin:window|activity_name"] and denies
    // nothing. The second item adds "plugin:window|start_dragging" directly.
    for (auto item : kGrantItems) {
        auto [module, name] = split_member(item, "core");
        resolver.item(module, name);
    }
    return acl;
}

}  // namespace

// The function-local static is initialised on the first call, exactly once even if threads reach
// it together, and is returned by reference after that.
const Acl& acl() {
    static const Acl resolved = resolve();
    return resolved;
}

}  // namespace morvo::config
