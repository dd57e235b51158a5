// The command line's own loopback HTTP client: one blocking connection to
// 127.0.0.1 per request, a fixed request text, the answer read to the end of
// the stream, and only the status line looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/runtime/runtime.h"
#include "common/io_error.h"
#include "json/record.h"

namespace marl_bridge {

inline constexpr std::string_view kNotAnswering =
    "Marl Bridge is not answering yet. If Marl just updated or launched, the helper is restarting \u2014 wait a few "
    "seconds and try again. If it persists, repair Agent Bridge in Marl's settings.";

// Either a text shown as it stands, or the agent sandbox refused a loopback
// connection (to the port, when known).
struct BridgeClientError {
  struct Message {
    std::string text;
  };
  struct SandboxBlocked {
    std::optional<std::uint16_t> port;
  };
  std::variant<Message, SandboxBlocked> value;

  static BridgeClientError message(std::string text) { return {Message{std::move(text)}}; }
  static BridgeClientError sandbox_blocked(std::optional<std::uint16_t> port) { return {SandboxBlocked{port}}; }
  bool is_sandbox_blocked() const { return std::holds_alternative<SandboxBlocked>(value); }
  std::string text() const;
};

std::string sandbox_blocked_message(std::optional<std::uint16_t> port);

// SandboxBlocked for "permission denied", else "{context}: {system text}".
BridgeClientError bridge_io_error(std::uint16_t port, std::string_view context, const common::IoError& error);

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

std::expected<HttpAnswer, BridgeClientError> http_request(std::uint16_t port, std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<std::string>& body);

// Reads the status and body out of a whole answer (steps after the read).
std::expected<HttpAnswer, BridgeClientError> parse_http_answer(std::string_view answer);

// The command line's reading copies of the bridge's records.
struct DiscoveryRecord {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string registration_secret;
  std::string proxy_secret;
  std::uint32_t process_id = 0;
  json::u128 started_at_unix_ms = 0;
  bridge::runtime::BridgeRuntimeMetadata owner;
  bool operator==(const DiscoveryRecord&) const = default;
};

struct HealthResponse {
  std::string status;
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::uint32_t process_id = 0;
  bridge::runtime::BridgeRuntimeMetadata owner;
  bool operator==(const HealthResponse&) const = default;
};

struct RegisterResponse {
  std::string url;
  std::string token;
  std::string display_name;
  bool operator==(const RegisterResponse&) const = default;
};

std::expected<DiscoveryRecord, std::string> load_discovery(const std::filesystem::path& path);

class BridgeClient {
 public:
  virtual ~BridgeClient() = default;
  virtual std::expected<HealthResponse, BridgeClientError> health(std::uint16_t port) const = 0;
};

class HttpBridgeClient final : public BridgeClient {
 public:
  std::expected<HealthResponse, BridgeClientError> health(std::uint16_t port) const override;
};

// The recorded bridge, when it answers as a healthy bridge of this build from
// the process the record names (else the not-answering text).
std::expected<DiscoveryRecord, BridgeClientError> healthy_discovery(const std::filesystem::path& path,
                                                                    const BridgeClient& client);

}  // namespace marl_bridge

template <>
struct json::RecordTraits<marl_bridge::DiscoveryRecord> {
  using R = marl_bridge::DiscoveryRecord;
  static constexpr std::string_view name = "DiscoveryRecord";
  static constexpr auto fields = std::make_tuple(
      json::required("version", &R::version), json::required("port", &R::port),
      json::required("registrationSecret", &R::registration_secret), json::defaulted("proxySecret", &R::proxy_secret),
      json::required("processId", &R::process_id), json::required("startedAtUnixMs", &R::started_at_unix_ms),
      json::required("owner", &R::owner));
};

template <>
struct json::RecordTraits<marl_bridge::HealthResponse> {
  using R = marl_bridge::HealthResponse;
  static constexpr std::string_view name = "HealthResponse";
  static constexpr auto fields =
      std::make_tuple(json::required("status", &R::status), json::required("version", &R::version),
                      json::required("port", &R::port), json::required("processId", &R::process_id),
                      json::required("owner", &R::owner));
};

template <>
struct json::RecordTraits<marl_bridge::RegisterResponse> {
  using R = marl_bridge::RegisterResponse;
  static constexpr std::string_view name = "RegisterResponse";
  static constexpr auto fields = std::make_tuple(json::required("url", &R::url), json::required("token", &R::token),
                                                 json::required("displayName", &R::display_name));
};
