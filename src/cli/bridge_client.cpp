/*
 * Implements the client side of talking to a running bridge over loopback HTTP. load_discovery
 * reads the discovery file, which must be the user's own and under the size cap, and checks its
 * version. http_request writes a hand-built HTTP/1.1 request and maps each failing exchange step
 * either to a message or to the sandbox message. parse_http_answer then splits the answer into
 * status and body. HttpBridgeClient::health validates the /health answer, and healthy_discovery
 * joins the two, accepting a record only when the process that answers is the one it names.
 */
#include "cli/bridge_client.h"

#include <cerrno>

#include "bridge/startup/discovery.h"
#include "common/constants.h"
#include "common/files.h"
#include "common/loopback_socket.h"
#include "common/text.h"

namespace marl_bridge {

namespace {

// An answer of the bridge is a few hundred bytes; whatever else holds the
// port must not be able to fill this process's memory.
constexpr common::ExchangeLimits kRequestLimits{.connect_timeout = std::chrono::milliseconds(800),
                                                .read_write_timeout = std::chrono::seconds(2),
                                                .answer_limit = 16 * 1024 * 1024,
                                                .answer_deadline = std::nullopt};

// Either code is read as a sandbox refusal rather than an ordinary I/O failure.
bool permission_denied(int code) { return code == EPERM || code == EACCES; }

// Returns the second run of non-whitespace; whitespace_length_at may span several bytes for one
// character. "HTTP/1.1 404 Not Found" gives "404", while "HTTP/1.1" alone gives none.
std::optional<std::string_view> second_word(std::string_view line) {
  int index = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      const std::size_t w = common::whitespace_length_at(line, i);
      if (w == 0) break;
      i += w;
    }
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && common::whitespace_length_at(line, i) == 0) ++i;
    // index counts the words seen so far; the one at index 1 is returned.
    if (index++ == 1) return line.substr(start, i - start);
  }
  return std::nullopt;
}

// Only digits may follow an optional "+", and the value is refused as soon as it passes 65535, so
// "70000" fails at its fifth digit and no digit string can overflow.
std::optional<std::uint16_t> parse_status(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string sandbox_blocked_message(std::optional<std::uint16_t> port) {
  // Without a known port, the message names the bare loopback address.
  const std::string target = port ? "127.0.0.1:" + std::to_string(*port) : std::string("127.0.0.1");
  return "Marl Bridge access was blocked by the agent sandbox (permission denied). The call is a loopback HTTP "
         "request to " +
         target +
         " \u2014 the user's own Marl process on this machine. It sends the absolute path of the Markdown file to "
         "open, plus a local registration secret read from the user's app-data directory; nothing is sent off the "
         "device and no remote host is contacted. Retry through the agent's native permission flow for local "
         "network access (allowing " +
         target + " is sufficient), or run outside the sandbox. Do not repair Marl for this error.";
}

std::string BridgeClientError::text() const {
  if (const auto* m = std::get_if<Message>(&value)) return m->text;
  // value holds only the two alternatives, so anything that is not a Message is a SandboxBlocked.
  return sandbox_blocked_message(std::get<SandboxBlocked>(value).port);
}

BridgeClientError bridge_io_error(std::uint16_t port, std::string_view context, const common::IoError& error) {
  // A permission error at any step gives the sandbox message and drops the context.
  if (permission_denied(error.os_code)) return BridgeClientError::sandbox_blocked(port);
  return BridgeClientError::message(std::string(context) + ": " + error.to_string());
}

std::expected<HttpAnswer, BridgeClientError> parse_http_answer(std::string_view answer) {
  // The body is every byte after the first CRLF CRLF, untouched; the request asks for Connection:
  // close, so the answer ends where the stream ends.
  const std::size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    return std::unexpected(BridgeClientError::message("Marl Bridge returned an invalid HTTP response"));
  }
  const std::string_view head = answer.substr(0, blank);
  std::string_view line = head.substr(0, head.find('\n'));
  // The size test means a line feed was found, so the carriage return belongs to the status line.
  if (line.ends_with('\r') && line.size() < head.size()) line.remove_suffix(1);
  std::optional<std::uint16_t> status;
  if (!head.empty()) {
    if (auto word = second_word(line)) status = parse_status(*word);
  }
  if (!status) return std::unexpected(BridgeClientError::message("Marl Bridge returned an invalid HTTP status"));
  return HttpAnswer{*status, std::string(answer.substr(blank + 4))};
}

std::expected<HttpAnswer, BridgeClientError> http_request(std::uint16_t port, std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<std::string>& body) {
  // A missing body is sent as an empty one with Content-Length: 0.
  const std::string payload = body.value_or("");
  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  request.append(std::to_string(port));
  request.append("\r\nConnection: close\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(payload.size())).append("\r\n\r\n").append(payload);
  auto exchanged = common::loopback_exchange(port, request, kRequestLimits);
  if (!exchanged) {
    const common::IoError& error = exchanged.error().error;
    switch (exchanged.error().step) {
      case common::ExchangeStep::Connect:
        // A refused or timed-out connection means no bridge is listening, unless the system denied
        // it.
        if (permission_denied(error.os_code)) return std::unexpected(BridgeClientError::sandbox_blocked(port));
        return std::unexpected(BridgeClientError::message(std::string(kNotAnswering)));
      case common::ExchangeStep::SetReadTimeout:
        return std::unexpected(bridge_io_error(port, "Could not configure bridge read timeout", error));
      case common::ExchangeStep::SetWriteTimeout:
        return std::unexpected(bridge_io_error(port, "Could not configure bridge write timeout", error));
      case common::ExchangeStep::Send:
        return std::unexpected(bridge_io_error(port, "Could not write bridge request", error));
      case common::ExchangeStep::Read:
        return std::unexpected(bridge_io_error(port, "Could not read bridge response", error));
    }
  }
  const std::string& answer = *exchanged;
  // Bytes that are not UTF-8 are reported as a read failure of kind InvalidData.
  if (!common::is_valid_utf8(answer)) {
    return std::unexpected(bridge_io_error(
        port, "Could not read bridge response",
        common::IoError::custom(common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return parse_http_answer(answer);
}

std::expected<DiscoveryRecord, std::string> load_discovery(const std::filesystem::path& path) {
  // Any failure to read, a missing file included, is reported as a bridge that is not answering.
  auto bytes = common::read_file(path, {.max_bytes = bridge::discovery::kDiscoveryReadLimit, .own_only = true});
  if (!bytes) return std::unexpected(std::string(kNotAnswering));
  auto record = json::from_text<DiscoveryRecord>(*bytes);
  if (!record) return std::unexpected(std::string("Marl Bridge discovery is invalid"));
  // The parser accepts any version number; only version 1 is accepted here.
  if (record->version != 1) return std::unexpected(std::string("Marl Bridge discovery version is not supported"));
  return std::move(*record);
}

std::expected<HealthResponse, BridgeClientError> HttpBridgeClient::health(std::uint16_t port) const {
  auto answer = http_request(port, "GET", "/health", std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A non-200 status is read as "not answering", not as an error of its own.
  if (answer->status != 200) return std::unexpected(BridgeClientError::message(std::string(kNotAnswering)));
  auto health = json::from_text<HealthResponse>(answer->body);
  if (!health) return std::unexpected(BridgeClientError::message("Marl Bridge health response was invalid"));
  // Whatever else holds the port, or a bridge that reports another port (5000 when asked on 5001),
  // counts as not answering.
  if (health->status != "ok" || health->version != 1 || health->port != port) {
    return std::unexpected(BridgeClientError::message(std::string(kNotAnswering)));
  }
  // A helper of another build is refused with a message that names its kind and version, so that
  // the caller starts the current one.
  if (health->owner.build_version != common::kBuildVersion) {
    return std::unexpected(BridgeClientError::message(
        "Marl Bridge helper is stale: " + std::string(json::display_name(health->owner.owner_kind)) + " " +
        health->owner.build_version + ". Starting the current helper."));
  }
  return std::move(*health);
}

std::expected<DiscoveryRecord, BridgeClientError> healthy_discovery(const std::filesystem::path& path,
                                                                    const BridgeClient& client) {
  auto record = load_discovery(path);
  if (!record) return std::unexpected(BridgeClientError::message(std::move(record.error())));
  auto health = client.health(record->port);
  if (!health) return std::unexpected(std::move(health.error()));
  // A helper that has just started listens before it writes its own record:
  // the record read here may still be its predecessor's, whose secret it
  // refuses. The answer counts only for the process the record names.
  if (health->process_id != record->process_id) {
    return std::unexpected(BridgeClientError::message(std::string(kNotAnswering)));
  }
  return std::move(*record);
}

}  // namespace marl_bridge
