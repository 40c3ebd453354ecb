// The event bus and the router: what reaches a page, and how a page's call is
// checked, routed and answered.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/permissions.hpp"
#include "shell/bridge.hpp"
#include "shell/bus.hpp"
#include "shell/router.hpp"

namespace morvo::shell {
namespace {

// One hand-off from the bus: the target webview and the script it would run.
struct Posted {
    std::string webview;
    std::string script;
};

/// The JSON argument of a delivery statement, read back.
Json delivered_message(const std::string& script) {
    // Undoes delivery_script: checks the call prefix and the trailing ");", then parses the text
    // between them as JSON.
    const std::string prefix = "window.__MORVO_BRIDGE__.deliver(";
    EXPECT_EQ(script.substr(0, prefix.size()), prefix);
    EXPECT_EQ(script.substr(script.size() - 2), ");");
    return Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
}

TEST(BridgeScript, IsBridgeJsByteForByte) {
    std::ifstream in(std::string(MORVO_SOURCE_DIR) + "/src/shell/bridge.js", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The embedded bridge_script must equal src/shell/bridge.js exactly; the find guards against
    // both texts being empty.
    EXPECT_EQ(bridge_script, file);
    EXPECT_NE(bridge_script.find("hostBridge"), std::string_view::npos);
}

TEST(Delivery, HostileTextStaysInertAndArrivesUnchanged) {
    // Holds a closing script tag, quotes, a backslash, a three-byte UTF-8 sequence, a NUL and a
    // four-byte UTF-8 sequence.
    const std::string text = std::string("</script> \"q\" back\\slash \xE2\x80\xA8 sep ") + '\0' + " nul \xF0\x9F\x90\x95";
    const std::string script = delivery_script("morvo://event", Json(text), 7);
    // Every byte of the script must be ASCII, so non-ASCII text has to be escaped, yet parsing it
    // back must yield the exact original payload.
    for (unsigned char c : script) ASSERT_LT(c, 0x80) << "only ASCII reaches the page's parser";
    const Json message = delivered_message(script);
    EXPECT_EQ(message["event"], "morvo://event");
    EXPECT_EQ(message["payload"].get<std::string>(), text);
    EXPECT_EQ(message["id"], 7);
}

TEST(EventBus, DeliversToListenersOfTheChannelInOrder) {
    std::vector<Posted> posted;
    // The hand-off records each delivery and reports success.
    EventBus bus([&](const std::string& w, std::string s) {
        posted.push_back({w, std::move(s)});
        return true;
    });
    // listen takes the webview, the channel and a handler id; walk listens on two channels.
    bus.listen("pet", "morvo://event", 1);
    bus.listen("walk", "morvo://walk", 2);
    bus.listen("walk", "morvo://event", 3);

    EXPECT_TRUE(bus.emit("morvo://event", Json("a")));
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].webview, "pet");
    EXPECT_EQ(delivered_message(posted[0].script)["id"], 1);
    EXPECT_EQ(posted[1].webview, "walk");

    posted.clear();
    EXPECT_TRUE(bus.emit_to("pet", "morvo://walk", Json(1)));
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(bus.emit("nobody://listens", Json(1))) << "no receiver is not a failure";

    // forget drops all of walk's listens and unlisten removes pet's single one, leaving no
    // listener at all.
    bus.forget("walk");
    bus.unlisten("pet", "morvo://event", 1);
    EXPECT_TRUE(bus.emit("morvo://event", Json("b")));
    EXPECT_TRUE(posted.empty());
}

TEST(EventBus, AFailedHandOffFailsTheEmitAndStopsIt) {
    int calls = 0;
    EventBus bus([&](const std::string&, std::string) {
        ++calls;
        return false;
    });
    bus.listen("pet", "e", 1);
    bus.listen("walk", "e", 2);
    // The first failed hand-off stops the emit, so walk's listener is never reached: exactly one
    // call, and emit returns false.
    EXPECT_FALSE(bus.emit("e", Json(nullptr)));
    EXPECT_EQ(calls, 1);
}

// Records each drag request and returns an empty string; the start_dragging case below expects
// that to answer ok.
class NoDrag : public WindowOps {
public:
    std::string start_dragging(const std::string& window) override {
        dragged.push_back(window);
        return {};
    }
    std::vector<std::string> dragged;
};

struct RouterFixture : ::testing::Test {
    std::vector<Posted> posted;
    // Deliveries are captured here instead of reaching a webview.
    EventBus bus{[this](const std::string& w, std::string s) {
        posted.push_back({w, std::move(s)});
        return true;
    }};
    NoDrag ops;
    std::vector<std::string> dispatched;
    // Uses the real ACL. The dispatch callback logs each command and returns false for anything
    // but send_command. It answers send_command with ok null, or rejects it with "bytes" when the
    // arguments arrived as raw bytes.
    Router router{config::acl(), bus, ops, [this](Call& call) {
                      dispatched.push_back(call.command);
                      if (call.command != "send_command") return false;
                      if (std::holds_alternative<std::vector<std::uint8_t>>(call.args)) {
                          call.reject("bytes");
                      } else {
                          call.resolve(nullptr);
                      }
                      return true;
                  }};

    // Sends one message as the given window and page URL and expects exactly one reply; when there
    // is none it returns a null Json, so the comparison fails instead of crashing.
    Json call(const std::string& message, const std::string& window = "pet",
              const std::string& url = "app://localhost/index.html") {
        std::vector<Json> replies;
        router.handle(message, BridgeCaller{window, window, url}, nullptr,
                      [&](const Json& r) { replies.push_back(r); });
        EXPECT_EQ(replies.size(), 1u) << message;
        return replies.empty() ? Json() : replies[0];
    }
    // Builds a well-formed message, {"cmd": cmd, "args": args}, as JSON text.
    static std::string msg(const std::string& cmd, const Json& args = Json::object()) {
        return Json{{"cmd", cmd}, {"args", args}}.dump();
    }
};

TEST_F(RouterFixture, RoutesEachKindOfCall) {
    struct Case {
        std::string message;
        std::string window;
        std::string url;
        Json reply;
    };
    // Per these cases, a command the dispatcher declines reads as not found. The ACL checks both
    // the window label and the page origin, matching the host whole, so localhostile does not
    // pass. Malformed JSON or a non-string cmd is an invalid message. A top-level bytes field
    // reaches the dispatcher as byte arguments.
    const std::vector<Case> cases = {
        {msg("send_command", {{"line", "x"}}), "pet", "app://localhost/index.html", {{"ok", nullptr}}},
        {msg("send_command", {{"line", "x"}}), "walk", "app://localhost/walk.html", {{"ok", nullptr}}},
        {msg("set_size"), "pet", "app://localhost/index.html", {{"err", "Command set_size not found"}}},
        {msg("plugin:window|set_size"), "pet", "app://localhost/index.html",
         {{"err", "Command plugin:window|set_size not allowed by ACL"}}},
        {msg("plugin:path|join"), "pet", "app://localhost/index.html", {{"err", "Command plugin:path|join not found"}}},
        {msg("plugin:event|listen", {{"event", "e"}, {"handler", 4}}), "other", "app://localhost/index.html",
         {{"err", "Command plugin:event|listen not allowed by ACL"}}},
        {msg("send_command", {{"line", "x"}}), "pet", "https://example.test/",
         {{"err", "Command send_command not allowed by ACL"}}},
        {msg("send_command", {{"line", "x"}}), "pet", "app://localhostile/index.html",
         {{"err", "Command send_command not allowed by ACL"}}},
        {"not json", "pet", "app://localhost/index.html", {{"err", "invalid bridge message"}}},
        {R"({"cmd":5})", "pet", "app://localhost/index.html", {{"err", "invalid bridge message"}}},
        {R"({"cmd":"send_command","bytes":[1,2]})", "pet", "app://localhost/index.html", {{"err", "bytes"}}},
        {msg("plugin:window|start_dragging"), "walk", "app://localhost/walk.html", {{"ok", nullptr}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.message, c.window, c.url), c.reply) << c.message << " from " << c.window << " at " << c.url;
    }
    // Only the drag from walk reached the window operations.
    EXPECT_EQ(ops.dragged, std::vector<std::string>{"walk"});
}

TEST_F(RouterFixture, APayloadNestedPastTheBoundIsRefusedWithoutGoingDownIt) {
    const auto nested = [](const char* open, const char* close, std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // The message's own object and "args" are two levels; "payload" holds the rest.
    const auto emit = [](const std::string& payload) {
        return R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + payload + "}}";
    };
    const Json refused = {{"err", "invalid bridge message"}};
    struct Case {
        std::string name;
        std::string message;
        Json reply;
    };
    // The message itself uses two levels, so a payload of kMaxBridgeNesting - 2 arrays sits
    // exactly at the bound and one more is refused. Brackets inside strings, even after an escaped
    // quote, are not counted. An unclosed message 100,000 levels deep is refused as well.
    const std::vector<Case> cases = {
        {"arrays at the bound", emit(nested("[", "]", kMaxBridgeNesting - 2)), {{"ok", nullptr}}},
        {"arrays one past it", emit(nested("[", "]", kMaxBridgeNesting - 1)), refused},
        {"arrays 100,000 deep", emit(nested("[", "]", 100000)), refused},
        {"objects 100,000 deep", emit(nested(R"({"a":)", "}", 100000)), refused},
        {"brackets inside a string do not count", emit(Json(nested("[", "]", 100000)).dump()), {{"ok", nullptr}}},
        {"nor escaped quotes", emit("\"\\\"" + nested("[", "]", 100000) + "\""), {{"ok", nullptr}}},
        {"unclosed, 100,000 deep", nested("[", "", 100000), refused},
    };
    // pet listens on e, so each accepted emit posts exactly one delivery and each refused message
    // posts none.
    bus.listen("pet", "e", 1);
    for (const auto& c : cases) {
        posted.clear();
        EXPECT_EQ(call(c.message), c.reply) << c.name;
        EXPECT_EQ(posted.size(), c.reply.contains("ok") ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(call(msg("send_command", {{"line", "x"}})), (Json{{"ok", nullptr}})) << "the router runs on";
}

TEST_F(RouterFixture, ListenEmitAndUnlistenGoThroughTheBus) {
    // listen answers with the handler id it was given, here 9.
    EXPECT_EQ(call(msg("plugin:event|listen", {{"event", "morvo://walk"}, {"handler", 9}}), "walk",
                   "app://localhost/walk.html"),
              (Json{{"ok", 9}}));
    // The emit from pet reaches walk with its payload unchanged.
    EXPECT_EQ(call(msg("plugin:event|emit", {{"event", "morvo://walk"}, {"payload", {{"path", Json::array()}}}})),
              (Json{{"ok", nullptr}}));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].webview, "walk");
    EXPECT_EQ(delivered_message(posted[0].script)["payload"], (Json{{"path", Json::array()}}));

    // unlisten identifies the listen by the same id, passed as eventId.
    EXPECT_EQ(call(msg("plugin:event|unlisten", {{"event", "morvo://walk"}, {"eventId", 9}}), "walk",
                   "app://localhost/walk.html"),
              (Json{{"ok", nullptr}}));
    posted.clear();
    call(msg("plugin:event|emit", {{"event", "morvo://walk"}}));
    EXPECT_TRUE(posted.empty());
    // A listen without a handler is answered with an error.
    EXPECT_TRUE(call(msg("plugin:event|listen", {{"event", "e"}})).contains("err"));
}

}  // namespace
}  // namespace morvo::shell
