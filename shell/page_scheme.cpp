// The page scheme: the view's requests for the launcher's own origin, answered from the embedded
// page files.
#include <libsoup/soup.h>

#include "shell/serve.h"
#include "shell/state.h"

namespace shell {

namespace {

// The code becomes the GError code in the "tarvessin-page" domain. It is not sent as an HTTP
// status.
void finish_with_error(WebKitURISchemeRequest* request, int code, const std::string& text) {
  GError* err = g_error_new_literal(g_quark_from_static_string("tarvessin-page"), code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *static_cast<State*>(data);
  // Only the window "main" loads the page; the host part of the own origin is fixed.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  // Another host or another web view gets not found, even for a path that exists.
  bool own = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 &&
             webkit_uri_scheme_request_get_web_view(request) == s.view;
  std::string path;
  if (uri) {
    // Example: "/a%20b.js" becomes "/a b.js". A null result leaves the path empty.
    char* p = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
    path = p ? p : "";
    g_free(p);
    g_uri_unref(uri);
  }
  // The 404 comes only after the URI has been released, so both paths free it.
  if (!own) return finish_with_error(request, 404, "not found");
  note_served(path);
  auto answer = serve_page(*s.ctx->page_files, s.ctx->config.csp, path);
  if (!answer) return finish_with_error(request, 500, answer.error().text());

  // The body is moved to the heap so the GBytes can hold it without a copy. The free function
  // deletes it when the last reference goes.
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  // The policy header is only sent when serve_page supplies one for this file.
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_page_scheme(State& s, WebKitWebContext* context) {
  // The handler receives a pointer to State and has no destroy function, so State must outlive the
  // web context.
  webkit_web_context_register_uri_scheme(context, SCHEME, serve_request, &s, nullptr);
}

}  // namespace shell
