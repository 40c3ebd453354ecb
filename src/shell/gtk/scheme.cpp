// The app:// scheme handler: answers each request from the page asset
// table in memory; reads nothing but the context.
#include "shell/gtk/scheme.hpp"

#include <libsoup/soup.h>

#include <optional>

#include "config/context.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/holders.hpp"

namespace morvo::shell::gtk {

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const config::Context*>(data);
    std::optional<Response> response;
    // Any exception from serve() clears the response, so a failure is answered as not found rather
    // than leaving the GTK callback.
    try {
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        response = serve(*context.assets, path ? path : "", context.security->csp);
    } catch (...) {
        response.reset();
    }
    // A path the asset table does not serve also lands here with no response.
    if (!response) {
        const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const gsize size = response->body.size();
    // g_bytes_new copies the body, so the stream stays valid once `response` goes out of scope.
    const GBytesPtr bytes(g_bytes_new(response->body.data(), size));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(answer.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(answer.get(), response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    // An empty policy sends no Content-Security-Policy header at all.
    if (!response->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", response->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

// The const_cast only fits the gpointer slot; serve_request reads the context and never writes it.
void serve_app_scheme(WebKitWebContext* web, const config::Context& context) {
    webkit_web_context_register_uri_scheme(web, "app", &serve_request, const_cast<config::Context*>(&context),
                                           nullptr);
}

}  // namespace morvo::shell::gtk
