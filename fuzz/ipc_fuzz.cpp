// Arbitrary page input through the argument decoder, the access check and
// the router, as a page's whole bridge message.
// Build: clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -Isrc
//        fuzz/ipc_fuzz.cpp config/permissions.cpp src/shell/acl.cpp src/shell/ipc.cpp
//        src/shell/bus.cpp src/shell/router.cpp
// Input: one flag byte, a command name up to the first NUL, the arguments text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/permissions.hpp"
#include "shell/acl.hpp"
#include "shell/bus.hpp"
#include "shell/ipc.hpp"
#include "shell/router.hpp"

using morvo::shell::Args;
using morvo::shell::Json;

namespace {

bool valid_utf8(std::string_view s) {
    try {
        (void)Json(std::string(s)).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// The router takes command names from a JSON reader, so they are always
// well-formed UTF-8; only then must the texts built from them be.
bool command_ok = true;

void check_text(const std::optional<std::string>& text) {
    // Every rejection goes to the page through the JSON writer.
    if (text && command_ok) (void)Json(*text).dump();
}

void decode(const Args& args, std::string_view command) {
    std::string s;
    bool b = false;
    for (std::string_view key : {"line", "visible", ""}) {
        const auto e1 = morvo::shell::decode_string(args, command, key, s);
        const auto e2 = morvo::shell::decode_bool(args, command, key, b);
        check_text(e1);
        check_text(e2);
        // A value decodes as one type at most.
        if (!e1 && !e2) std::abort();
    }
}

class Windows : public morvo::shell::WindowOps {
public:
    std::string start_dragging(const std::string&) override { return {}; }
};

/// The text as a whole bridge message, and as the arguments of `command`,
/// through the router with a dispatcher that decodes what it is given.
void route(std::string_view body, std::string_view command, const morvo::shell::BridgeCaller& caller) {
    morvo::shell::EventBus bus([](const std::string&, std::string script) {
        (void)script.size();
        return true;
    });
    Windows windows;
    morvo::shell::Router router(morvo::config::acl(), bus, windows, [](morvo::shell::Call& call) {
        decode(call.args, call.command);
        call.resolve(nullptr);
        return true;
    });
    const auto handle = [&](std::string_view message) {
        int replies = 0;
        router.handle(message, caller, nullptr, [&](const Json& reply) {
            (void)reply.dump();
            ++replies;
        });
        // Every message gets its one reply, at once here.
        if (replies != 1) std::abort();
    };
    bus.listen(caller.webview, "e", 1);
    handle(body);
    if (command_ok) {
        handle(R"({"cmd":)" + Json(std::string(command)).dump() + R"(,"args":)" + std::string(body) + "}");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto nul = rest.find('\0');
    std::string_view command = rest.substr(0, nul);
    command_ok = valid_utf8(command);
    std::string_view body =
        nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);

    // Copying a value goes down it one call per level: past the router's
    // bound only the router itself looks at the text.
    const bool shallow = !morvo::shell::nested_deeper(body, morvo::shell::kMaxBridgeNesting);
    Json parsed = shallow ? Json::parse(body, nullptr, /*allow_exceptions=*/false) : Json(Json::value_t::discarded);
    if (!parsed.is_discarded()) {
        decode(Args(parsed), command);
        if (parsed.is_object()) {
            // Each member's value, on its own, as the argument of a key.
            for (const auto& [key, value] : parsed.items()) {
                (void)morvo::shell::describe_value(value);
                decode(Args(Json{{key, value}}), command);
            }
        }
    }
    decode(Args(std::vector<std::uint8_t>(body.begin(), body.end())), command);
    // Strings a reader never hands over: raw bytes, ill-formed UTF-8 included.
    (void)Json(morvo::shell::describe_value(Json(std::string(body)))).dump();

    const std::string_view windows[] = {"pet", "walk", "", command};
    const bool local = flags & 1;
    const morvo::shell::Caller caller{windows[(flags >> 1) & 3], windows[(flags >> 3) & 3], body,
                                      local};
    const auto refused = morvo::shell::check_access(morvo::config::acl(), command, caller);
    check_text(refused);
    // A remote page is never let through; a built-in command only when granted.
    if (!local && !refused) std::abort();
    if (!refused && command.starts_with("plugin:") && !morvo::config::acl().allowed.count(command))
        std::abort();
    (void)morvo::shell::glob_match(body, command);
    route(body, command,
          {std::string(caller.window), std::string(caller.webview), local ? "app://localhost/index.html" : "https://x/"});
    return 0;
}
