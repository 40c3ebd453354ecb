// The permission manifests of the shell's built-in bridge modules, the one
// grant of the pages, and the tables the access check reads. All of it is
// fixed when the program is built and resolved once at start.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo::config {

/// One permission of a module: the commands it allows and those it denies.
struct Permission {
    std::string identifier;  ///< equal to its key in the module
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

/// A named list of members; a member is a permission or set of the same
/// module ("allow-listen"), or of another one ("core:event:default").
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

/// One built-in module's definitions.
struct Manifest {
    PermissionSet default_set;
    std::map<std::string, Permission, std::less<>> permissions;
};

/// What may call a granted command.
enum class Origin { local, remote };

/// One grant entry of a command: who it lets through.
struct GrantEntry {
    Origin origin = Origin::local;
    /// Address glob patterns; only read for a remote entry.
    std::vector<std::string> urls;
    std::vector<std::string> windows;   ///< window-label glob patterns
    std::vector<std::string> webviews;  ///< web-view-label glob patterns
    std::optional<std::size_t> scope;   ///< key into the command scopes
};

/// Values a scoped command may or may not be used on.
struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

using CommandTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct Acl {
    /// Keyed by module name ("core", "core:app", ...), in key order.
    std::map<std::string, Manifest, std::less<>> manifests;
    /// Keyed by "plugin:" + module without "core:" + "|" + command, byte order.
    CommandTable allowed;
    /// Consulted before `allowed`; a matching entry refuses the call.
    CommandTable denied;
    std::map<std::size_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;
    /// When true the program's own commands are checked like built-in ones.
    bool has_app_manifest = false;
};

/// The grant of the pages, resolved over the manifests on first use and
/// read-only afterwards (safe to call from any thread).
const Acl& acl();

}  // namespace morvo::config
