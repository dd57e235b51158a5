#include "bridge/http/request.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>

#include <array>

#include "common/text.h"

namespace bridge::http {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  common::ascii_lowercase(out);
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// "name=value" or "name=\"quoted\"": enough to refuse a parameter list that
// is not one, as a media-type parser would.
bool is_parameter(std::string_view text) {
  text = common::trim_spaces_and_tabs(text);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  if (!is_token(text.substr(0, eq))) return false;
  const std::string_view value = text.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return true;
  return is_token(value);
}

// Escapes the characters of the target that browsers send raw and URLs do
// not allow, so that the strict parse takes them and they reach the handlers
// as the characters they were.
std::string escape_tolerated_bytes(std::string_view target) {
  static constexpr std::string_view kTolerated = "\"{}|\\^[]`";
  std::string out;
  out.reserve(target.size());
  for (const char c : target) {
    if (kTolerated.find(c) == std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// The characters a path may hold as they are (unreserved, sub-delims, ":",
// "@" and "/"): no escape to check, none to add, and no query.
constexpr std::array<bool, 256> kPlainPathChars = [] {
  std::array<bool, 256> plain{};
  for (char c = 'a'; c <= 'z'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=:@/")) plain[static_cast<unsigned char>(c)] = true;
  return plain;
}();

bool is_plain_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    if (!kPlainPathChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestTarget> parse_request_target(std::string_view raw_target) {
  // Most targets are plain paths ("/api/docs/{token}"), which the grammar
  // takes as they are: they skip it.
  if (is_plain_path(raw_target)) return RequestTarget{std::string(raw_target), std::nullopt};
  return parse_request_target_by_grammar(raw_target);
}

std::optional<RequestTarget> parse_request_target_by_grammar(std::string_view raw_target) {
  const std::string target = escape_tolerated_bytes(raw_target);
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!parsed) return std::nullopt;
  RequestTarget out;
  out.path = parsed->encoded_path();
  if (out.path.empty()) out.path = "/";
  if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
  return out;
}

std::optional<std::string_view> visible_header(const beast_http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value = it->value();
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

bool is_json_content_type(const beast_http::fields& headers) {
  auto value = visible_header(headers, "content-type");
  if (!value) return false;
  std::string_view rest = *value;
  const std::size_t semicolon = rest.find(';');
  const std::string_view media = semicolon == std::string_view::npos ? rest : rest.substr(0, semicolon);
  // Padding may follow the media type, not lead it.
  const std::string_view media_trimmed = common::trim_spaces_and_tabs(media);
  if (media_trimmed.data() != media.data()) return false;
  const std::size_t slash = media_trimmed.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media_trimmed.substr(0, slash);
  const std::string_view subtype = media_trimmed.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (semicolon != std::string_view::npos) {
    std::string_view params = rest.substr(semicolon + 1);
    while (true) {
      const std::size_t next = params.find(';');
      const std::string_view component = params.substr(0, next);
      if (!common::trim_spaces_and_tabs(component).empty() && !is_parameter(component)) return false;
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
  }
  if (lower(type) != "application") return false;
  const std::string sub = lower(subtype);
  if (sub == "json") return true;
  const std::size_t plus = sub.find('+');
  return plus != std::string::npos && sub.substr(plus + 1) == "json";
}

FormPairs decode_form(std::optional<std::string_view> query) {
  FormPairs pairs;
  if (!query || query->empty()) return pairs;
  // Boost.URL 1.81 takes the length of a parsed query with strlen, so it
  // reads past a view that is not followed by a NUL byte (into whatever
  // follows the query in memory). A copy ends where the query does; a query
  // that parses holds no NUL byte of its own.
  const std::string text(*query);
  // The server only passes queries of targets that parsed as URLs.
  if (!boost::urls::parse_query(text)) return pairs;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  const boost::urls::params_view params(text, options);
  for (const auto& param : params) {
    if (param.key.empty() && !param.has_value) continue;
    pairs.emplace_back(common::lossy_utf8(param.key), common::lossy_utf8(param.value));
  }
  return pairs;
}

Response query_rejection(std::string_view detail) {
  return plain_text_response(beast_http::status::bad_request,
                             "Failed to deserialize query string: " + std::string(detail));
}

std::expected<std::optional<std::string>, Response> single_query_value(const FormPairs& pairs, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    if (found) return std::unexpected(query_rejection("duplicate field `" + std::string(key) + "`"));
    found = v;
  }
  return found;
}

Response json_rejection(const json::Error& error) {
  const std::string detail = error.path == "." ? error.message : error.path + ": " + error.message;
  if (error.error_class == json::ErrorClass::Data) {
    return plain_text_response(beast_http::status::unprocessable_entity,
                               "Failed to deserialize the JSON body into the target type: " + detail);
  }
  return plain_text_response(beast_http::status::bad_request, "Failed to parse the request body as JSON: " + detail);
}

}  // namespace bridge::http
