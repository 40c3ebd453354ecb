// The app:// scheme: the pages of the asset table served to the web views,
// each response with its content type and security policy. Reads only the
// context it is given.
#pragma once

#include <webkit2/webkit2.h>

namespace morvo::config {
struct Context;
}

namespace morvo::shell::gtk {

/// Serves `context`'s pages on `web` as app://localhost/…, for as long as
/// the context lives.
void serve_app_scheme(WebKitWebContext* web, const config::Context& context);

}  // namespace morvo::shell::gtk
