/*
 * Tests the shell's access check, both against the resolved permission tables from config::acl()
 * and against a small acl built by hand. A parameterised suite runs each AccessCase through
 * check_access and expects std::nullopt for an allowed call or the exact refusal text otherwise.
 * Fixture tests cover web-view patterns, remote URL entries, denials and the has_app_manifest
 * flag, and a table test covers glob_match. The PermissionTables tests pin the generated tables:
 * the count per module, the byte order of keys, and that the manifests' default sets grant the
 * same commands as the table, less the drag.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "case_name.hpp"
#include "config/permissions.hpp"

namespace morvo::shell {
namespace {

// The page address used for every local caller; the paired remote address goes with the flag
// false.
constexpr std::string_view kPage = "app://localhost/index.html";
constexpr std::string_view kRemote = "https://example.com/";

// Both helpers put one label in the first two fields, which the fixture test shows to be the
// window label and the web view label, so a grant on either kind of label matches.
Caller local(std::string_view window) { return {window, window, kPage, true}; }
Caller remote(std::string_view window) { return {window, window, kRemote, false}; }

// The exact text check_access returns on a refusal. Every refusal below is compared to it byte for
// byte, so a change to the message must be made here too.
std::string refused(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

// `what` is both the failure message and, through case_name, the source of the generated test
// name.
struct AccessCase {
    const char* what;
    std::string command;
    Caller caller;
    bool allowed;
};

class AccessTest : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, ChecksTheCallAgainstTheGrant) {
    const auto& c = GetParam();
    // Runs against the real resolved tables, so these cases break if the generated grant changes.
    const auto result = check_access(config::acl(), c.command, c.caller);
    if (c.allowed) {
        EXPECT_EQ(result, std::nullopt) << c.what;
    } else {
        EXPECT_EQ(result, refused(c.command)) << c.what;
    }
}

// The no_such case passes because, with has_app_manifest false in the real tables, a command
// without the plugin: prefix that has no entry is let through. The refused cases show that keys
// and labels must match exactly: no case folding, no trimming, no prefix match, and no "core:"
// form of the module.
INSTANTIATE_TEST_SUITE_P(
    Pages, AccessTest,
    testing::Values(
        // What the pages use.
        AccessCase{"pet listens (events, file drops)", "plugin:event|listen", local("pet"), true},
        AccessCase{"overlay listens", "plugin:event|listen", local("walk"), true},
        AccessCase{"pet emits the walk", "plugin:event|emit", local("pet"), true},
        AccessCase{"pet drags its window", "plugin:window|start_dragging", local("pet"), true},
        AccessCase{"overlay may drag too", "plugin:window|start_dragging", local("walk"), true},
        AccessCase{"host command, pet", "send_command", local("pet"), true},
        AccessCase{"host command, overlay", "set_walk_overlay", local("walk"), true},
        AccessCase{"host command, overlay", "send_command", local("walk"), true},
        AccessCase{"host command, pet", "set_walk_overlay", local("pet"), true},
        AccessCase{"unknown own command goes on to the dispatcher", "no_such", local("pet"), true},
        AccessCase{"devtools toggle", "plugin:webview|internal_toggle_devtools", local("walk"),
                   true},
        AccessCase{"maximise toggle", "plugin:window|internal_toggle_maximize", local("pet"), true},
        AccessCase{"shell version query", "plugin:app|shell_version", local("pet"), true},
        // Window changes the pages must not make themselves.
        AccessCase{"set_size", "plugin:window|set_size", local("pet"), false},
        AccessCase{"hide", "plugin:window|hide", local("walk"), false},
        AccessCase{"unknown built-in", "plugin:window|close", local("pet"), false},
        AccessCase{"unknown module", "plugin:shell|open", local("pet"), false},
        AccessCase{"bare prefix", "plugin:", local("pet"), false},
        AccessCase{"key matched exactly", "plugin:event|Listen", local("pet"), false},
        AccessCase{"no trimming", "plugin:event|listen ", local("pet"), false},
        AccessCase{"module written in full", "plugin:core:event|listen", local("pet"), false},
        // Windows outside the grant.
        AccessCase{"other window", "plugin:event|listen", local("settings"), false},
        AccessCase{"label is not a prefix", "plugin:event|listen", local("pets"), false},
        AccessCase{"empty label", "plugin:event|listen", local(""), false},
        // A remote page gets nothing at all.
        AccessCase{"remote built-in", "plugin:event|listen", remote("pet"), false},
        AccessCase{"remote send_command", "send_command", remote("pet"), false},
        AccessCase{"remote set_walk_overlay", "set_walk_overlay", remote("walk"), false}),
    [](const testing::TestParamInfo<AccessCase>& info) {
        // Some `what` texts repeat ("host command, overlay" and "host command, pet" each appear
        // twice), so the index is passed along with the text.
        return test::case_name(info.param.what, info.index);
    });

// A small acl of our own, for the parts of the check the pages' grant leaves
// unused: web-view patterns, remote entries, denials and the app flag.
config::Acl fixture() {
    // Each entry leaves the fields it does not set at their defaults. The local caller in the test
    // below matches them, so these entries are taken as local.
    config::Acl acl;
    config::GrantEntry by_webview;
    // A pattern on web view labels only, with no window list, so only the second Caller field can
    // satisfy it.
    by_webview.webviews = {"side-*"};
    config::GrantEntry from_site;
    // A remote entry needs both a matching URL and a matching window; "*" takes any window.
    from_site.origin = config::Origin::remote;
    from_site.urls = {"https://docs.example.com/*"};
    from_site.windows = {"*"};
    config::GrantEntry everyone;
    everyone.windows = {"*"};
    acl.allowed["plugin:a|webview_only"] = {by_webview};
    acl.allowed["plugin:a|remote_only"] = {from_site};
    // Two entries under one key: a caller that matches either one is allowed.
    acl.allowed["plugin:a|both"] = {everyone, from_site};
    acl.allowed["plugin:a|denied"] = {everyone};
    // The same entry appears in both allowed and denied, to show the denial takes precedence.
    acl.denied["plugin:a|denied"] = {everyone};
    acl.allowed["own_command"] = {everyone};
    return acl;
}

TEST(AccessFixture, MatchesOriginAndLabels) {
    const config::Acl acl = fixture();
    const Caller side{"main", "side-panel", kPage, true};
    const Caller docs{"main", "main", "https://docs.example.com/a", false};
    // Holds the granted host's text only after another host, so it passes only if the URL pattern
    // must match from the start.
    const Caller elsewhere{"main", "main", "https://evil.example.com/docs.example.com/", false};

    EXPECT_EQ(check_access(acl, "plugin:a|webview_only", side), std::nullopt);
    EXPECT_NE(check_access(acl, "plugin:a|webview_only", Caller{"side-panel", "main", kPage, true}),
              std::nullopt)
        << "window label does not stand in for the web view's";
    EXPECT_NE(check_access(acl, "plugin:a|remote_only", local("main")), std::nullopt)
        << "a remote entry is not for local pages";
    EXPECT_EQ(check_access(acl, "plugin:a|remote_only", docs), std::nullopt);
    EXPECT_NE(check_access(acl, "plugin:a|remote_only", elsewhere), std::nullopt);
    EXPECT_EQ(check_access(acl, "plugin:a|both", docs), std::nullopt);
    // Passes through `everyone`, the local entry with windows "*". `from_site` alone would refuse
    // it.
    EXPECT_EQ(check_access(acl, "plugin:a|both", local("x")), std::nullopt);
    EXPECT_EQ(check_access(acl, "plugin:a|denied", local("x")), refused("plugin:a|denied"))
        << "a denial wins over a grant";
}

// Without the flag, an own command missing from acl.allowed passes. With it, only own commands
// listed there pass, and the rest get the usual refusal.
TEST(AccessFixture, AppManifestFlagBindsOwnCommands) {
    config::Acl acl = fixture();
    EXPECT_EQ(check_access(acl, "other_command", local("x")), std::nullopt);
    acl.has_app_manifest = true;
    EXPECT_EQ(check_access(acl, "own_command", local("x")), std::nullopt);
    EXPECT_EQ(check_access(acl, "other_command", local("x")), refused("other_command"));
}

// Matching covers the whole text. '*' takes any run of bytes, including none, and '?' takes
// exactly one. The last case has many ways to place its stars and still must end in false.
TEST(Glob, MatchesRunsAndSingleBytes) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"pet", "pet", true},
        {"pet", "pets", false},
        {"pet", "pe", false},
        {"pet", "", false},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "x", true},
        {"p*t", "pt", true},
        {"p*t", "paaat", true},
        {"p*t", "paaa", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*walk", "the-walk", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*a*a*a*b", "aaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

// The resolved tables, checked for the shape the pages' grant must have.
TEST(PermissionTables, GrantHoldsTheModuleDefaultsAndTheDrag) {
    const config::Acl& acl = config::acl();
    // 93 is the sum of the per-module counts checked below: 8+4+5+22+8+1+12+4+29.
    EXPECT_EQ(acl.allowed.size(), 93u);
    EXPECT_TRUE(acl.denied.empty());
    EXPECT_TRUE(acl.command_scopes.empty());
    EXPECT_TRUE(acl.global_scopes.empty());
    EXPECT_FALSE(acl.has_app_manifest);

    std::map<std::string, int> per_module;
    for (const auto& [key, entries] : acl.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        // "plugin:" is 7 bytes, so for "plugin:event|listen" the bar is at 12 and substr(7, 5)
        // yields "event".
        ++per_module[key.substr(7, bar - 7)];
        ASSERT_EQ(entries.size(), 1u) << key;
        const auto& e = entries.front();
        EXPECT_EQ(e.origin, config::Origin::local) << key;
        // Each key has one entry with the same shape: local origin, windows exactly pet and walk,
        // and no web view, URL or scope restriction.
        EXPECT_EQ(e.windows, (std::vector<std::string>{"pet", "walk"})) << key;
        EXPECT_TRUE(e.webviews.empty() && e.urls.empty() && !e.scope) << key;
    }
    const std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                              {"menu", 22}, {"path", 8},    {"resources", 1},
                                              {"tray", 12}, {"webview", 4}, {"window", 29}};
    EXPECT_EQ(per_module, expected);

    // Nothing that changes a window or web view, save the two toggles and the drag.
    for (const auto* key : {"plugin:window|set_size", "plugin:window|hide", "plugin:window|show",
                            "plugin:window|close", "plugin:webview|create_webview"}) {
        EXPECT_EQ(acl.allowed.count(key), 0u) << key;
    }
}

// The keys must come out of acl.allowed in unsigned byte order. The literal lists are not sorted;
// app's shell_version, for one, sorts between remove_listener and supports_multiple_windows.
TEST(PermissionTables, AllowedKeysOneByOneInByteOrder) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme",
          "title"}},
    };
    std::vector<std::string> expected;
    for (const auto& [module, commands] : modules)
        for (const auto& c : commands) expected.push_back("plugin:" + module + "|" + c);
    // The comparison is done on unsigned bytes so it matches byte order even for chars above 0x7F,
    // where plain char may be signed.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) {
                                                return static_cast<unsigned char>(x) <
                                                       static_cast<unsigned char>(y);
                                            });
    });
    std::vector<std::string> keys;
    // Collected in the table's own iteration order, with no sorting, so the comparison also checks
    // that order.
    for (const auto& [key, entries] : config::acl().allowed) keys.push_back(key);
    EXPECT_EQ(keys, expected);
}

TEST(PermissionTables, ManifestsPairEveryCommandWithAllowAndDeny) {
    const config::Acl& acl = config::acl();
    // Ten manifests: "core" plus one "core:<module>" for each of the nine modules. "core" comes
    // first because it is a prefix of the others.
    ASSERT_EQ(acl.manifests.size(), 10u);
    EXPECT_EQ(acl.manifests.begin()->first, "core");
    EXPECT_EQ(acl.manifests.at("core").default_set.permissions,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));

    const auto& window = acl.manifests.at("core:window");
    ASSERT_TRUE(window.permissions.count("allow-start-dragging"));
    EXPECT_EQ(window.permissions.at("allow-start-dragging").allow,
              std::vector<std::string>{"start_dragging"});
    EXPECT_EQ(window.permissions.at("deny-start-dragging").deny,
              std::vector<std::string>{"start_dragging"});
    const auto& defaults = window.default_set.permissions;
    // The window default set has 28 members, none of them the drag permission, while the grant
    // holds 29 window commands, the drag included.
    EXPECT_EQ(defaults.size(), 28u);
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "allow-start-dragging"), 0);

    // The default sets allow exactly the table, less the drag.
    std::set<std::string> from_defaults;
    for (const auto& [name, manifest] : acl.manifests) {
        for (const auto& member : manifest.default_set.permissions) {
            // Core's own default set holds only such names, so core adds no commands here.
            if (member.find(':') != std::string::npos) continue;  // a set of another module
            EXPECT_TRUE(member.starts_with("allow-")) << name << " " << member;
            for (const auto& c : manifest.permissions.at(member).allow) {
                // substr(5) drops "core:", so "core:window" with start_dragging would give the key
                // "plugin:window|start_dragging".
                from_defaults.insert("plugin:" + name.substr(5) + "|" + c);
            }
        }
        for (const auto& [pname, p] : manifest.permissions) {
            EXPECT_EQ(p.identifier, pname);
        }
    }
    std::set<std::string> granted;
    for (const auto& [key, entries] : acl.allowed) granted.insert(key);
    // The drag is granted outside the default sets, so it is removed before the two sets are
    // compared.
    granted.erase("plugin:window|start_dragging");
    EXPECT_EQ(from_defaults, granted);
}

}  // namespace
}  // namespace morvo::shell
