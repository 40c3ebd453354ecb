// The access check every bridge call of a page passes before it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/permissions.hpp"

namespace morvo::shell {

/// Who makes a bridge call.
struct Caller {
    std::string_view window;   ///< label of the calling window
    std::string_view webview;  ///< label of the calling web view
    std::string_view url;      ///< address of the calling page
    bool local;                ///< the page was served by the shell itself
};

/// True when `text` matches `pattern`, where `*` matches any run of bytes
/// (the empty one included) and `?` exactly one byte.
bool glob_match(std::string_view pattern, std::string_view text);

/// Empty when the call may go on: granted, or one of the program's own
/// commands called from a local page while the acl has no app manifest.
/// Otherwise the rejection text for the page.
std::optional<std::string> check_access(const config::Acl& acl, std::string_view command,
                                        const Caller& caller);

}  // namespace morvo::shell
