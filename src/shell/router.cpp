/*
 * Takes one bridge message text to exactly one reply. The steps are: a nesting prescan, parsing,
 * the access check, reading the arguments, and then either the built-in plugin: commands or the
 * host's dispatcher. Each refusal replies with {"err": text} at once and returns. Host commands
 * may reply later, through a guard that passes on only the first answer.
 */
#include "shell/router.hpp"

#include <memory>

#include "shell/acl.hpp"

namespace morvo::shell {

namespace {

Json ok(const Json& value) { return Json{{"ok", value}}; }
Json err(const std::string& text) { return Json{{"err", text}}; }

std::string not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace

// Makes one pass with a depth counter and an in-string flag, and stops at the first opening
// bracket past limit. With limit 2, [[[ is caught at its third bracket, while ["[[["] stays at
// depth 1. A closing bracket at depth zero is ignored.
bool nested_deeper(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

bool is_local_url(std::string_view url) {
    if (url.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
    const auto rest = url.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void Router::handle(std::string_view message, const BridgeCaller& caller, AppHandle app,
                    std::function<void(const Json&)> reply) {
    // Copying, comparing and writing a value each go down it one call per
    // level: a deep enough one would end the host on its stack.
    if (nested_deeper(message, kMaxBridgeNesting)) {
        reply(err("invalid bridge message"));
        return;
    }
    // Parsing without exceptions turns malformed text into a discarded value; that value fails
    // is_object and gets the same rejection.
    Json parsed = Json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        reply(err("invalid bridge message"));
        return;
    }
    const std::string command = parsed["cmd"].get<std::string>();

    const shell::Caller who{caller.window, caller.webview, caller.url, is_local_url(caller.url)};
    if (auto refused = check_access(acl_, command, who)) {
        reply(err(*refused));
        return;
    }

    Args args;
    // If both bytes and args are present, bytes is used. Each element must be an unsigned integer
    // up to 255; a single 256, -1 or 1.5 rejects the whole message.
    if (auto bytes = parsed.find("bytes"); bytes != parsed.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                reply(err("invalid bridge message"));
                return;
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        args = std::move(raw);
    } else if (auto a = parsed.find("args"); a != parsed.end()) {
        args = std::move(*a);
    } else {
        // With neither key present, args is an empty object, so a decoder reports a missing key
        // instead of a wrong type.
        args = Json::object();
    }

    if (command.starts_with("plugin:")) {
        // A bytes payload becomes an empty object here, so the builtin's own argument checks
        // reject it.
        const Json* json_args = std::get_if<Json>(&args);
        static const Json kEmpty = Json::object();
        builtin(command, json_args ? *json_args : kEmpty, caller, reply);
        return;
    }

    // Whichever of the two paths runs first wins; the other is dropped, so the
    // page's promise settles exactly once.
    auto settled = std::make_shared<bool>(false);
    // Both callbacks share settled, and the dispatcher may keep them and call them after handle
    // returns. Only the first call of either one reaches reply.
    auto once = [settled, reply](const Json& value) {
        if (*settled) return;
        *settled = true;
        reply(value);
    };
    Call call{command,
              std::move(args),
              caller.window,
              caller.webview,
              caller.url,
              std::move(app),
              [once](const Json& v) { once(ok(v)); },
              [once](const std::string& text) { once(err(text)); }};
    // A missing dispatcher, or one that returns false, produces not found. This reply also goes
    // through once, so if the dispatcher already replied, nothing is sent twice.
    if (!dispatcher_ || !dispatcher_(call)) once(err(not_found(command)));
}

void Router::builtin(std::string_view command, const Json& args, const BridgeCaller& caller,
                     const std::function<void(const Json&)>& reply) {
    // Only a non-empty string under event is accepted; anything else gives the command's invalid
    // args reply.
    auto event_name = [&](std::string& out) {
        auto it = args.find("event");
        if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::string event;
    if (command == "plugin:event|listen") {
        auto handler = args.find("handler");
        if (!event_name(event) || handler == args.end() || !handler->is_number_unsigned()) {
            reply(err("invalid args for command plugin:event|listen"));
            return;
        }
        bus_.listen(caller.webview, event, handler->get<std::uint64_t>());
        reply(ok(handler->get<std::uint64_t>()));
    } else if (command == "plugin:event|unlisten") {
        auto id = args.find("eventId");
        if (!event_name(event) || id == args.end() || !id->is_number_unsigned()) {
            reply(err("invalid args for command plugin:event|unlisten"));
            return;
        }
        bus_.unlisten(caller.webview, event, id->get<std::uint64_t>());
        reply(ok(nullptr));
    } else if (command == "plugin:event|emit") {
        if (!event_name(event)) {
            reply(err("invalid args for command plugin:event|emit"));
            return;
        }
        auto payload = args.find("payload");
        bus_.emit(event, payload == args.end() ? Json(nullptr) : *payload);
        reply(ok(nullptr));
    } else if (command == "plugin:window|start_dragging") {
        // An empty string from start_dragging means the drag started.
        const std::string failure = ops_.start_dragging(caller.window);
        reply(failure.empty() ? ok(nullptr) : err(failure));
    } else {
        // Granted by the table, but not a command this shell offers.
        reply(err(not_found(command)));
    }
}

}  // namespace morvo::shell
