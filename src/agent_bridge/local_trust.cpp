/*
 * Decides whether the local HTTPS certificate, key and marker under the app-data directory are
 * usable and whether the system trusts that certificate for the alias host, then turns the answer
 * into an install record. inspect builds the three paths and inspect_state classifies the files.
 * Only a Ready result goes on to a TrustAuthority; every other result becomes a record with no
 * path or version. The trust question is asked by running the platform's security tool on macOS
 * and by OpenSSL verification elsewhere, both behind SystemTrustAuthority, so the _with functions
 * can take any other authority instead.
 */
#include "agent_bridge/local_trust.h"

#include <sys/stat.h>

#include <memory>

#include "agent_bridge/installer.h"
#include "common/constants.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/text.h"

#ifdef __APPLE__
#include <sys/wait.h>

#include "common/child_process.h"
#else
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>
#endif

namespace agent_bridge::local_trust {

namespace fs = std::filesystem;
using settings::InstallRecord;
using settings::InstallState;

namespace {

// Far more than a certificate or its marker holds; a larger file is not read.
constexpr std::size_t kMaterialReadLimit = 1024 * 1024;

// Shared by both branches of inspect_state where a certificate or key sits beside a marker that is
// absent or not current.
constexpr std::string_view kNotMarlManaged = "Existing local HTTPS certificate material is not marked as Marl-managed.";
// Prefix for every error the system authorities return, followed by the spawn, wait, read or
// OpenSSL text.
constexpr std::string_view kCouldNotInspect = "Could not inspect Marl local HTTPS trust: ";

// Every record built here carries the current time; with_version adds this build's version, which
// inspect_with leaves out when the material is missing, incomplete or faulty.
InstallRecord make_record(InstallState state, std::optional<std::string> path, bool with_version, std::string message) {
  InstallRecord record;
  record.state = state;
  record.path = std::move(path);
  if (with_version) record.installed_version = std::string(common::kBuildVersion);
  record.updated_at = settings::now_millis();
  record.message = std::move(message);
  return record;
}

LocalTrustMaterialState problem(std::string_view message) {
  return {LocalTrustMaterialState::Kind::Problem, std::string(message)};
}

// Nothing for group or others; a metadata error fails.
bool owner_only(const fs::path& path) {
  // Masking with 077 keeps only the group and other permission bits, so 0600 passes while 0640 or
  // 0604 fails; a failed stat also counts as not owner-only.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
}

}  // namespace

// Compared field by field with the parsed marker, so a marker with another version number, label
// or host is not current.
LocalTrustMarker LocalTrustMarker::current() { return {2, "Marl local links", std::string(common::kAliasHost)}; }

LocalTrustArtifacts artifacts(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / "local-links";
  return {folder / "marl-localhost.pem", folder / "marl-localhost-key.pem", folder / "marl-localhost.json"};
}

bool marker_is_current(const fs::path& marker) {
  // A read or parse failure, including a file over the limit, makes the marker not current rather
  // than an error.
  auto bytes = common::read_file(marker, {kMaterialReadLimit});
  if (!bytes) return false;
  auto parsed = json::from_text<LocalTrustMarker>(*bytes);
  return parsed && *parsed == LocalTrustMarker::current();
}

LocalTrustMaterialState inspect_state(const LocalTrustArtifacts& artifacts) {
  using Kind = LocalTrustMaterialState::Kind;
  const bool certificate = installer::names_regular_file(artifacts.certificate);
  const bool key = installer::names_regular_file(artifacts.key);
  const bool marker = installer::names_regular_file(artifacts.marker);

  // Order matters: a missing or stale marker is judged before the certificate and key, so material
  // without a current marker is a Problem and never Incomplete; with no marker and no material the
  // state is simply Missing.
  if (!marker) {
    if (!certificate && !key) return {Kind::Missing, {}};
    return problem(kNotMarlManaged);
  }
  if (!marker_is_current(artifacts.marker)) {
    if (!certificate && !key) return problem("Marl local HTTPS marker is not recognized.");
    return problem(kNotMarlManaged);
  }
  // The marker is current but the certificate or the key is absent; permissions are checked only
  // once all three files exist.
  if (!certificate || !key) return {Kind::Incomplete, {}};
  for (const fs::path* file : {&artifacts.certificate, &artifacts.key, &artifacts.marker}) {
    if (!owner_only(*file)) return problem("Marl local HTTPS certificate material is not owner-only.");
  }
  return {Kind::Ready, {}};
}

InstallRecord trusted_record(const LocalTrustArtifacts& artifacts) {
  return make_record(InstallState::Installed, common::display(artifacts.certificate), true,
                     "Marl local HTTPS trust is ready.");
}

InstallRecord approval_needed_record(const LocalTrustArtifacts& artifacts) {
  return make_record(InstallState::NotDetected, common::display(artifacts.certificate), true,
                     "Marl local HTTPS certificate material is ready; approval is needed for polished links.");
}

InstallRecord inspected_record_with(const LocalTrustArtifacts& artifacts, const TrustAuthority& authority) {
  auto answer = authority.trusted(artifacts.certificate);
  // A failed trust question is not a repair case: the record stays NotDetected but keeps the path,
  // the version and the authority's error text.
  if (!answer) {
    return make_record(InstallState::NotDetected, common::display(artifacts.certificate), true, answer.error());
  }
  return *answer ? trusted_record(artifacts) : approval_needed_record(artifacts);
}

InstallRecord inspected_record(const LocalTrustArtifacts& artifacts) {
  return inspected_record_with(artifacts, SystemTrustAuthority{});
}

InstallRecord inspect_with(const fs::path& app_data_dir, const TrustAuthority& authority) {
  const LocalTrustArtifacts files = artifacts(app_data_dir);
  const LocalTrustMaterialState state = inspect_state(files);
  // Missing and Incomplete both read as not prepared; a Problem becomes RepairRequired carrying
  // its message; only Ready falls through to the trust question.
  switch (state.kind) {
    case LocalTrustMaterialState::Kind::Missing:
    case LocalTrustMaterialState::Kind::Incomplete:
      return make_record(InstallState::NotDetected, std::nullopt, false,
                         "Marl local HTTPS certificate material is not prepared.");
    case LocalTrustMaterialState::Kind::Problem:
      return make_record(InstallState::RepairRequired, std::nullopt, false, state.message);
    case LocalTrustMaterialState::Kind::Ready:
      break;
  }
  return inspected_record_with(files, authority);
}

InstallRecord inspect(const fs::path& app_data_dir) { return inspect_with(app_data_dir, SystemTrustAuthority{}); }

#ifdef __APPLE__

std::expected<bool, std::string> SystemTrustAuthority::trusted(const fs::path& certificate) const {
  const std::string host(common::kAliasHost);
  common::ChildSetup setup;
  // All three streams go to /dev/null, so the verdict comes only from the tool's exit status.
  setup.input = common::ChildStream::dev_null();
  setup.output = common::ChildStream::dev_null();
  setup.error = common::ChildStream::dev_null();
  const auto pid = common::spawn_child(
      {"/usr/bin/security", "verify-cert", "-q", "-L", "-p", "ssl", "-n", host, "-c", certificate.native()}, setup);
  if (!pid) return std::unexpected(std::string(kCouldNotInspect) + pid.error().to_string());
  const auto status = common::wait_child(*pid);
  if (!status) return std::unexpected(std::string(kCouldNotInspect) + status.error().to_string());
  // Trusted only on a normal exit with status 0; a nonzero exit or a death by signal is a plain
  // no, not an error.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

#else

namespace {

// The most recent OpenSSL error as text, or `fallback` when none is queued.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ::ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::expected<bool, std::string> SystemTrustAuthority::trusted(const fs::path& certificate) const {
  ::ERR_clear_error();
  // The queue was emptied just above, so error text reported below comes from this call's own
  // steps; every failure gets the same prefix.
  auto fail = [](std::string detail) { return std::unexpected(std::string(kCouldNotInspect) + detail); };

  auto text = common::read_file(certificate, {kMaterialReadLimit});
  if (!text) return fail(text.error().to_string());
  // The BIO reads the bytes of text in place, and text is declared first, so it outlives the BIO;
  // the int cast holds because the read limit keeps the size at 1 MiB.
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  &::BIO_free);
  if (!bio) return fail(openssl_error("out of memory"));
  // Only the first PEM certificate in the file is read, and no untrusted chain is passed at init,
  // so any intermediate must already be in the store.
  std::unique_ptr<X509, decltype(&::X509_free)> cert(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &::X509_free);
  if (!cert) return fail(openssl_error("the certificate could not be read"));

  std::unique_ptr<X509_STORE, decltype(&::X509_STORE_free)> store(::X509_STORE_new(), &::X509_STORE_free);
  if (!store || ::X509_STORE_set_default_paths(store.get()) != 1) {
    return fail(openssl_error("the system trust store could not be opened"));
  }
  // Declared after the store and the certificate, so the context is destroyed before the objects
  // it points to.
  std::unique_ptr<X509_STORE_CTX, decltype(&::X509_STORE_CTX_free)> context(::X509_STORE_CTX_new(),
                                                                            &::X509_STORE_CTX_free);
  if (!context || ::X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr) != 1) {
    return fail(openssl_error("the trust check could not be prepared"));
  }
  X509_VERIFY_PARAM* param = ::X509_STORE_CTX_get0_param(context.get());
  const std::string host(common::kAliasHost);
  // Both the server purpose and the host name must match, so a certificate for another name, or
  // one meant only for clients, comes back untrusted.
  if (::X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
      ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return fail(openssl_error("the trust check could not be prepared"));
  }
  // A verification failure is an answer of false, not an error; the queue is cleared so its
  // reasons do not leak into later error text.
  const bool verified = ::X509_verify_cert(context.get()) == 1;
  ::ERR_clear_error();
  return verified;
}

#endif

}  // namespace agent_bridge::local_trust
