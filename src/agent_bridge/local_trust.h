// Whether the local HTTPS material for links on the alias host is prepared
// and trusted. The desktop app makes a certificate, its key and a marker that
// claims both as app-managed in the local-links folder; this module only
// reads them, checks that they are owner-only and asks the system whether
// the certificate is trusted for the alias host. It never changes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "agent_bridge/settings.h"
#include "json/record.h"

namespace agent_bridge::local_trust {

struct LocalTrustArtifacts {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::filesystem::path marker;
};

struct LocalTrustMarker {
  std::uint32_t version = 0;
  std::string managed_by;
  std::string host;

  static LocalTrustMarker current();
  bool operator==(const LocalTrustMarker&) const = default;
};

struct LocalTrustMaterialState {
  enum class Kind { Ready, Missing, Incomplete, Problem };
  Kind kind = Kind::Missing;
  std::string message;  // for Problem only

  bool operator==(const LocalTrustMaterialState&) const = default;
};

// Answers whether a certificate is trusted for the alias host: yes, no, or
// why the question could not be asked.
class TrustAuthority {
 public:
  virtual ~TrustAuthority() = default;
  virtual std::expected<bool, std::string> trusted(const std::filesystem::path& certificate) const = 0;
};

// The system's answer: the security tool on macOS; elsewhere an OpenSSL
// verification against the default trust store (SSL_CERT_FILE and
// SSL_CERT_DIR apply) for a TLS server named by the alias host.
class SystemTrustAuthority final : public TrustAuthority {
 public:
  std::expected<bool, std::string> trusted(const std::filesystem::path& certificate) const override;
};

LocalTrustArtifacts artifacts(const std::filesystem::path& app_data_dir);
bool marker_is_current(const std::filesystem::path& marker);
LocalTrustMaterialState inspect_state(const LocalTrustArtifacts& artifacts);

settings::InstallRecord trusted_record(const LocalTrustArtifacts& artifacts);
settings::InstallRecord approval_needed_record(const LocalTrustArtifacts& artifacts);
settings::InstallRecord inspected_record(const LocalTrustArtifacts& artifacts);
settings::InstallRecord inspected_record_with(const LocalTrustArtifacts& artifacts, const TrustAuthority& authority);

settings::InstallRecord inspect(const std::filesystem::path& app_data_dir);
settings::InstallRecord inspect_with(const std::filesystem::path& app_data_dir, const TrustAuthority& authority);

}  // namespace agent_bridge::local_trust

template <>
struct json::RecordTraits<agent_bridge::local_trust::LocalTrustMarker> {
  using R = agent_bridge::local_trust::LocalTrustMarker;
  static constexpr std::string_view name = "LocalTrustMarker";
  static constexpr auto fields = std::make_tuple(json::required("version", &R::version),
                                                 json::required("managedBy", &R::managed_by),
                                                 json::required("host", &R::host));
};
