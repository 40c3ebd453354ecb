/*
 * Decides whether a caller may run a command. check_access first decides whether the ACL applies
 * at all. When it applies, a command passes only when no denied entry for it matches the caller
 * and some allowed entry does. An entry matches by origin (a remote one also by URL) and then by a
 * webview or window glob pattern.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <vector>

namespace morvo::shell {

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, text); });
}

// A local caller needs a local entry; a remote caller needs a remote entry with a matching URL.
bool entry_matches(const config::GrantEntry& e, const Caller& caller) {
    if (caller.local) {
        if (e.origin != config::Origin::local) return false;
    } else if (e.origin != config::Origin::remote || !any_match(e.urls, caller.url)) {
        return false;
    }
    return any_match(e.webviews, caller.webview) || any_match(e.windows, caller.window);
}

bool has_match(const config::CommandTable& table, std::string_view command, const Caller& caller) {
    auto it = table.find(command);
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const config::GrantEntry& e) { return entry_matches(e, caller); });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative with one back-track point: linear in practice, never recursive,
    // so a hostile label cannot blow the stack.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    // Only the last '*' is kept as a back-track point; e.g. "a*c" against "abbc" retries at t=2,
    // then t=3, where 'c' matches.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch, the star takes one more text byte.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> check_access(const config::Acl& acl, std::string_view command,
                                        const Caller& caller) {
    // The ACL applies to plugin commands, to any command when an app manifest exists, and to
    // remote callers; otherwise everything passes.
    const bool binds = command.starts_with("plugin:") || acl.has_app_manifest || !caller.local;
    if (!binds) return std::nullopt;
    // A denial wins over any allow.
    if (!has_match(acl.denied, command, caller) && has_match(acl.allowed, command, caller)) {
        return std::nullopt;
    }
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace morvo::shell
