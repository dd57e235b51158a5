// The browser app: its page for a document, its own files, and the page for
// a link whose document the bridge does not know.
#include <string_view>

#include "bridge/http/handlers.h"
#include "common/text.h"

namespace bridge::http {

using Status = beast_http::status;

namespace {

// The exact text in index.html that `serve_document_index` replaces. A page without it is served
// unchanged.
constexpr std::string_view kTitleSlot = "<title>Marl</title>";

// The fixed page sent with 404 to a browser that follows a link to a token the registry does not
// know.
constexpr std::string_view kLinkUnavailablePage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>Marl — link unavailable</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
  background: #f7f7f5; color: #1f1f1d; }
main { max-width: 26rem; padding: 2rem 1.5rem; text-align: center; }
h1 { font-size: 1.35rem; font-weight: 600; margin: 0 0 0.75rem; }
p { line-height: 1.5; margin: 0 0 0.75rem; }
.hint { font-size: 0.875rem; color: #6b6b66; }
@media (prefers-color-scheme: dark) {
  body { background: #1c1c1a; color: #ededea; }
  .hint { color: #a3a39e; }
}
</style>
</head>
<body>
<main>
<h1>This Marl link isn't available</h1>
<p>The document behind this link was not found. It may have been created on another computer, or it was moved or deleted since the link was made.</p>
<p class="hint">Ask your agent to share the file again to get a fresh link.</p>
</main>
</body>
</html>
)";

// A missing file gets an empty 404. A found one is served with the same final flag as the index
// page, unlike the content-hashed files under assets/.
HandlerResult fixed_file(const BridgeHttpState& state, std::string_view name) {
  auto asset = state.assets->get(name);
  if (!asset) co_return empty_response(Status::not_found);
  co_return asset_response(std::move(*asset), std::nullopt, true);
}

}  // namespace

// Without index.html, every document page fails with a 500 JSON error rather than an empty page.
Response serve_document_index(const BridgeHttpState& state, std::string_view title) {
  auto index = state.assets->get("index.html");
  if (!index) {
    return error_response(Status::internal_server_error, "asset-missing", "browser document app is unavailable");
  }
  std::string page = std::move(index->bytes);
  // The title is filled in only when the page is valid UTF-8 and the slot is found. For a display
  // name "notes.md", the slot becomes "<title>Marl — notes.md</title>" followed by og:title and
  // og:site_name meta tags. The escaped name is used twice.
  if (common::is_valid_utf8(page)) {
    if (const std::size_t at = page.find(kTitleSlot); at != std::string::npos) {
      const std::string escaped = common::escape_html(title);
      const std::string filled = "<title>Marl — " + escaped + "</title><meta property=\"og:title\" content=\"Marl — " +
                                 escaped + "\" /><meta property=\"og:site_name\" content=\"Marl\" />";
      // Only the first occurrence of the slot is replaced.
      page.replace(at, kTitleSlot.size(), filled);
    }
  }
  return asset_response(BridgeAsset{std::move(page), "text/html"}, kPageSecurityPolicy, true);
}

Response link_unavailable_html_response() {
  // Still a 404, so the browser sees that the link failed, and the page gets the same security
  // policy as the app.
  Response response = typed_response(Status::not_found, "text/html; charset=utf-8");
  response.set("content-security-policy", kPageSecurityPolicy);
  response.body().assign(kLinkUnavailablePage);
  return response;
}

HandlerResult browser_document(RequestContext request) {
  auto document = request.state.registry.get(request.params.at(0));
  if (document) co_return serve_document_index(request.state, document->display_name);
  // A browser asks for HTML and gets a page a person can read; any other
  // caller gets the JSON error.
  const auto accept = visible_header(request.head, "accept");
  // A substring test: an Accept header such as "text/html,application/xhtml+xml" gets the HTML
  // page, while "application/json" or no Accept header at all gets the registry error mapped to
  // JSON, such as 404 "unknown-token".
  if (accept && accept->find("text/html") != std::string_view::npos) co_return link_unavailable_html_response();
  co_return registry_error_response(std::move(document.error()));
}

HandlerResult static_asset(RequestContext request) {
  const std::string& asset_path = request.params.at(0);
  // The path is checked before the provider is asked and before the "assets/" prefix is added, so
  // a rejected path never reaches the provider.
  if (!is_safe_asset_path(asset_path)) co_return empty_response(Status::not_found);
  auto asset = request.state.assets->get("assets/" + asset_path);
  if (!asset) co_return empty_response(Status::not_found);
  // Everything under assets/ carries a content hash in its name.
  co_return asset_response(std::move(*asset), std::nullopt, false);
}

// Each of these three serves one fixed file name and ignores the request's parameters.
HandlerResult vite_svg(RequestContext request) { return fixed_file(request.state, "vite.svg"); }
HandlerResult tauri_svg(RequestContext request) { return fixed_file(request.state, "tauri.svg"); }
HandlerResult marl_icon(RequestContext request) { return fixed_file(request.state, "marl-icon.png"); }

}  // namespace bridge::http
