// The compiled-in configuration: settings, the two window records, the
// policy, and the context that start-up hands to the shell.
#include <gtest/gtest.h>

#include "config/app.hpp"
#include "config/context.hpp"
#include "config/icon.hpp"
#include "shell/assets.hpp"

namespace morvo::config {
namespace {

// Checks the compiled-in settings field by field. An empty authors string is the expected value,
// not a gap.
TEST(Config, Settings) {
    const Settings& s = settings();
    EXPECT_EQ(s.product_name, "Morvo");
    EXPECT_EQ(s.version, "0.1.0");
    EXPECT_EQ(s.identifier, "io.kelbo.morvo");
    EXPECT_EQ(s.package_name, "kelbo-morvo");
    EXPECT_EQ(s.description,
              "Morvo, the RuduDuz watchdog: a desktop window driven by a JSON event stream on stdin");
    EXPECT_EQ(s.authors, "");
    EXPECT_EQ(s.page_folder, "ui");
}

// The table order is fixed: pet at index 0 and walk at index 1.
TEST(Config, WindowTableHoldsPetThenWalk) {
    const auto w = windows();
    ASSERT_EQ(w.size(), 2u);
    const WindowConfig& pet = w[0];
    const WindowConfig& walk = w[1];

    EXPECT_EQ(pet.label, "pet");
    EXPECT_EQ(pet.url, "index.html");
    EXPECT_EQ(pet.title, "Morvo");
    EXPECT_EQ(pet.width, 300);
    EXPECT_EQ(pet.height, 272);
    EXPECT_EQ(walk.label, "walk");
    EXPECT_EQ(walk.url, "walk.html");
    EXPECT_EQ(walk.title, "Morvo blast radius");
    EXPECT_EQ(walk.width, 1280);
    EXPECT_EQ(walk.height, 800);

    // Where the two records differ.
    EXPECT_TRUE(pet.visible);
    // walk starts hidden and unfocused; in commands_test, set_walk_overlay is what shows it. pet
    // starts visible, focused and fixed in size.
    EXPECT_FALSE(walk.visible);
    EXPECT_TRUE(pet.focus);
    EXPECT_FALSE(walk.focus);
    EXPECT_FALSE(pet.resizable);
    EXPECT_TRUE(walk.resizable);
    EXPECT_TRUE(pet.drag_drop_enabled);
    EXPECT_FALSE(walk.drag_drop_enabled);

    // SCOPED_TRACE adds the label to any failure in the loop, so each failure names the record it
    // came from.
    for (const WindowConfig& c : w) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(c.create && c.focusable && c.maximizable && c.minimizable && c.closable);
        EXPECT_TRUE(c.transparent && c.always_on_top && c.skip_taskbar);
        EXPECT_FALSE(c.decorations || c.shadow || c.fullscreen || c.maximized || c.center);
        // Both position fields must test false in the two records.
        EXPECT_FALSE(c.x || c.y);
        EXPECT_FALSE(c.always_on_bottom || c.visible_on_all_workspaces || c.content_protected);
        EXPECT_FALSE(c.zoom_hotkeys_enabled || c.use_https_scheme || c.incognito || c.javascript_disabled);
        EXPECT_FALSE(c.browser_extensions_enabled || c.hidden_title || c.accept_first_mouse);
        EXPECT_FALSE(c.disable_input_accessory_view);
        EXPECT_TRUE(c.allow_link_preview && c.general_autofill_enabled);
        EXPECT_EQ(c.title_bar_style, 0);
        EXPECT_EQ(c.scroll_bar_style, "default");
    }
}

TEST(Config, SecurityPolicy) {
    const Security& s = security();
    EXPECT_EQ(s.csp, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(s.csp.size(), 74u);
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.asset_protocol_enabled);
}

// The pointers are compared with the singletons' own addresses, so the context must refer to them
// and not to copies.
TEST(Config, ContextCarriesEverythingTheShellNeeds) {
    const Context c = make_context(shell::page_assets());
    EXPECT_EQ(c.settings, &settings());
    EXPECT_EQ(c.windows.size(), 2u);
    EXPECT_EQ(c.security, &security());
    ASSERT_NE(c.acl, nullptr);
    EXPECT_EQ(c.assets, &shell::page_assets());

    // The icon: 32 x 32 RGBA, transparent corners, an opaque dog.
    ASSERT_EQ(c.icon.size(), 4096u);
    // Byte 3 is the alpha of the top-left pixel, which must be fully transparent.
    EXPECT_EQ(c.icon[3], 0);
    int opaque = 0;
    // The loop visits bytes 3, 7, 11 and so on, the alpha byte of each pixel. More than 200 of the
    // 1024 pixels must be fully opaque.
    for (std::size_t i = 3; i < c.icon.size(); i += 4) opaque += c.icon[i] == 255;
    EXPECT_GT(opaque, 200);
}

}  // namespace
}  // namespace morvo::config
