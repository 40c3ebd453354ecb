// The application context: the compiled-in configuration around the page
// asset table, built once on the context creation thread and handed to the
// shell. Plain data: nothing here knows the code that reads it.
#pragma once

#include <span>

#include "config/app.hpp"

namespace morvo::shell {
class AssetTable;
}

namespace morvo::config {

struct Acl;

struct Context {
    const Settings* settings = nullptr;
    std::span<const WindowConfig> windows;
    const Security* security = nullptr;
    const Acl* acl = nullptr;
    const shell::AssetTable* assets = nullptr;
    std::span<const unsigned char> icon;  ///< 32 x 32 RGBA, rows top down
};

/// The context construction: assembles the compiled-in configuration around
/// the given page asset table.
Context make_context(const shell::AssetTable& assets);

}  // namespace morvo::config
