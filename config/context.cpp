#include "config/context.hpp"

#include "config/icon.hpp"
#include "config/permissions.hpp"

namespace morvo::config {

Context make_context(const shell::AssetTable& assets) {
    Context c;
    c.settings = &settings();
    c.windows = windows();
    c.security = &security();
    c.acl = &acl();  // resolves the grant here, on the context thread
    c.assets = &assets;
    c.icon = std::span<const unsigned char>(window_icon, sizeof window_icon);
    return c;
}

}  // namespace morvo::config
