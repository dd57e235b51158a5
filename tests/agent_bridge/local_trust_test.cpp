/*
 * Tests the local HTTPS trust material: where its three files live under a data directory, when a
 * marker file's JSON counts as current, how the presence and modes of marker, certificate and key
 * map to a material state, and how inspect_with combines that state with a TrustAuthority answer
 * into an install record. FixedAuthority returns one preset answer for every path, so the record
 * mapping is covered without the system store. SystemTrust makes real certificates with the
 * openssl tool once per suite and points SSL_CERT_FILE and SSL_CERT_DIR at them to drive
 * SystemTrustAuthority. Every helper writes a file and then chmods it, so each case starts from
 * known permissions.
 */
#include "agent_bridge/local_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/scoped_env.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
namespace lt = agent_bridge::local_trust;
using agent_bridge::settings::InstallState;
using Kind = lt::LocalTrustMaterialState::Kind;

// The marker that marker_is_current accepts; per MarkerTest, key order and extra fields do not
// matter, but version, managedBy (case included) and host must all match, host must be present and
// no key may repeat.
constexpr const char* kCurrentMarker = R"({"version":2,"managedBy":"Marl local links","host":"marl.localhost"})";
// These messages are compared byte for byte with what inspect_state and inspect_with return, so
// any change of wording there must be mirrored here.
constexpr const char* kNotMarked = "Existing local HTTPS certificate material is not marked as Marl-managed.";
constexpr const char* kNotRecognized = "Marl local HTTPS marker is not recognized.";
constexpr const char* kNotOwnerOnly = "Marl local HTTPS certificate material is not owner-only.";
constexpr const char* kNotPrepared = "Marl local HTTPS certificate material is not prepared.";

// trusted ignores its path and returns the answer it was built with, which lets Records reach the
// true, false and error branches.
class FixedAuthority final : public lt::TrustAuthority {
 public:
  explicit FixedAuthority(std::expected<bool, std::string> answer) : answer_(std::move(answer)) {}
  std::expected<bool, std::string> trusted(const fs::path&) const override { return answer_; }

 private:
  std::expected<bool, std::string> answer_;
};

class TrustMaterial : public ::testing::Test {
 protected:
  // files_ is built from dir_.path(), which works because dir_ is declared first and members are
  // constructed in declaration order.
  TrustMaterial() : files_(lt::artifacts(dir_.path())) {}

  // The default 0600 is owner-only, so written material is ready unless a case changes the mode.
  static void put(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    test_support::write_file(path, content);
    ::chmod(path.c_str(), mode);
  }
  // Writes all three files with the current marker, the Ready baseline; inspect_state reports
  // Ready with the contents "cert" and "key", so it does not parse them.
  void put_all(mode_t mode = 0600) const {
    put(files_.certificate, "cert", mode);
    put(files_.key, "key", mode);
    put(files_.marker, kCurrentMarker, mode);
  }

  test_support::TempDir dir_;
  lt::LocalTrustArtifacts files_;
};

TEST_F(TrustMaterial, ArtifactPaths) {
  EXPECT_EQ(files_.certificate, dir_.path() / "local-links" / "marl-localhost.pem");
  EXPECT_EQ(files_.key, dir_.path() / "local-links" / "marl-localhost-key.pem");
  EXPECT_EQ(files_.marker, dir_.path() / "local-links" / "marl-localhost.json");
  // The marker's current() value holds the same three fields as kCurrentMarker.
  EXPECT_EQ(lt::LocalTrustMarker::current(), (lt::LocalTrustMarker{2, "Marl local links", "marl.localhost"}));
}

TEST_F(TrustMaterial, MarkerTest) {
  const struct {
    const char* text;
    bool current;
  } cases[] = {
      {kCurrentMarker, true},
      {R"({"host":"marl.localhost","extra":[1],"managedBy":"Marl local links","version":2})", true},
      {R"({"version":1,"managedBy":"Marl local links","host":"marl.localhost"})", false},
      {R"({"version":2,"managedBy":"marl local links","host":"marl.localhost"})", false},
      {R"({"version":2,"managedBy":"Marl local links","host":"other.localhost"})", false},
      {R"({"version":2,"managedBy":"Marl local links"})", false},
      {R"({"version":2,"version":2,"managedBy":"Marl local links","host":"marl.localhost"})", false},
      {"not json", false},
  };
  // Each round overwrites the same marker file, so every case is judged alone, and the failing
  // text is printed.
  for (const auto& c : cases) {
    put(files_.marker, c.text);
    EXPECT_EQ(lt::marker_is_current(files_.marker), c.current) << c.text;
  }
  // A missing marker file is simply not current, with no error.
  fs::remove(files_.marker);
  EXPECT_FALSE(lt::marker_is_current(files_.marker));
}

// Rules in the table: no files gives Missing with no message; a current marker gives Incomplete
// until both certificate and key exist, then Ready; a certificate or key without a current marker
// gives kNotMarked; a stale marker on its own gives kNotRecognized.
TEST(TrustClassification, Table) {
  enum Marker { None, Current, Stale };
  const struct {
    Marker marker;
    bool certificate;
    bool key;
    Kind kind;
    const char* message;
  } cases[] = {
      {None, false, false, Kind::Missing, ""},
      {None, true, false, Kind::Problem, kNotMarked},
      {None, true, true, Kind::Problem, kNotMarked},
      {None, false, true, Kind::Problem, kNotMarked},
      {Current, false, false, Kind::Incomplete, ""},
      {Current, false, true, Kind::Incomplete, ""},
      {Current, true, false, Kind::Incomplete, ""},
      {Current, true, true, Kind::Ready, ""},
      {Stale, false, false, Kind::Problem, kNotRecognized},
      {Stale, false, true, Kind::Problem, kNotMarked},
      {Stale, true, false, Kind::Problem, kNotMarked},
      {Stale, true, true, Kind::Problem, kNotMarked},
  };
  for (const auto& c : cases) {
    // A fresh directory per row keeps files from earlier rows out of the classification.
    test_support::TempDir dir;
    const auto files = lt::artifacts(dir.path());
    // The folder exists even in the all-absent row, and that row is still Missing, so an empty
    // folder does not count as material.
    fs::create_directories(files.marker.parent_path());
    auto put = [](const fs::path& p, const std::string& text) {
      test_support::write_file(p, text);
      ::chmod(p.c_str(), 0600);
    };
    if (c.marker == Current) put(files.marker, kCurrentMarker);
    if (c.marker == Stale) put(files.marker, R"({"version":1,"managedBy":"Marl local links","host":"marl.localhost"})");
    if (c.certificate) put(files.certificate, "c");
    if (c.key) put(files.key, "k");
    const auto state = lt::inspect_state(files);
    // The streamed marker enum and two bools identify the failing row.
    EXPECT_EQ(state.kind, c.kind) << c.marker << c.certificate << c.key;
    EXPECT_EQ(state.message, c.message) << c.marker << c.certificate << c.key;
  }
}

// Owner bits may vary (0400, 0700 pass) but any group or other bit fails; for example the key at
// 0640 has the group read bit 040 set, and 0601 has the other execute bit set.
TEST_F(TrustMaterial, OwnerOnlyTest) {
  const struct {
    mode_t certificate, key, marker;
    bool ready;
  } cases[] = {
      {0600, 0600, 0600, true}, {0400, 0400, 0400, true}, {0700, 0700, 0700, true},
      {04600, 0600, 0600, true},  // special bits are not looked at
      {0600, 0640, 0600, false}, {0600, 0600, 0644, false}, {0601, 0600, 0600, false},
  };
  // Files are written once; every row sets all three modes, so rows do not depend on each other.
  put_all();
  for (const auto& c : cases) {
    ::chmod(files_.certificate.c_str(), c.certificate);
    ::chmod(files_.key.c_str(), c.key);
    ::chmod(files_.marker.c_str(), c.marker);
    const auto state = lt::inspect_state(files_);
    // std::oct prints the modes in octal, as they are written in the table.
    EXPECT_EQ(state.kind, c.ready ? Kind::Ready : Kind::Problem) << std::oct << c.certificate << c.key << c.marker;
    if (!c.ready) {
      EXPECT_EQ(state.message, kNotOwnerOnly);
    }
  }
}

// The owner-only check follows the link: the target at 0600 gives Ready, and once the target is
// 0644 the same link fails.
TEST_F(TrustMaterial, SymbolicLinkToAnOwnerOnlyFilePasses) {
  put_all();
  const fs::path real = dir_.path() / "real.pem";
  put(real, "cert", 0600);
  fs::remove(files_.certificate);
  fs::create_symlink(real, files_.certificate);
  EXPECT_EQ(lt::inspect_state(files_).kind, Kind::Ready);
  ::chmod(real.c_str(), 0644);
  EXPECT_EQ(lt::inspect_state(files_).message, kNotOwnerOnly);
}

TEST_F(TrustMaterial, Records) {
  const std::string cert = files_.certificate.string();
  // Nothing there, or an empty folder.
  for (int round = 0; round < 2; ++round) {
    const auto record = lt::inspect_with(dir_.path(), FixedAuthority(true));
    EXPECT_EQ(record.state, InstallState::NotDetected);
    EXPECT_FALSE(record.path);
    EXPECT_EQ(record.message, kNotPrepared);
    fs::create_directories(files_.marker.parent_path());
  }
  // A current marker alone.
  put(files_.marker, kCurrentMarker);
  // A marker alone is Incomplete material, which still reports not prepared.
  EXPECT_EQ(lt::inspect_with(dir_.path(), FixedAuthority(true)).message, kNotPrepared);
  // Certificate and key without a marker, owner-only as they are.
  fs::remove(files_.marker);
  put(files_.certificate, "c");
  put(files_.key, "k");
  // Problem material becomes RepairRequired, with no path or version and inspect_state's message
  // passed through.
  auto problem = lt::inspect_with(dir_.path(), FixedAuthority(true));
  EXPECT_EQ(problem.state, InstallState::RepairRequired);
  EXPECT_FALSE(problem.path);
  EXPECT_FALSE(problem.installed_version);
  EXPECT_EQ(problem.message, kNotMarked);

  // Rewrites the marker and both files at 0600, so the material is Ready and the authority answer
  // alone decides.
  put_all();
  // true gives Installed, false gives NotDetected with the approval message, and an error gives
  // NotDetected with the error text unchanged.
  const struct {
    std::expected<bool, std::string> answer;
    InstallState state;
    std::string message;
  } cases[] = {
      {true, InstallState::Installed, "Marl local HTTPS trust is ready."},
      {false, InstallState::NotDetected,
       "Marl local HTTPS certificate material is ready; approval is needed for polished links."},
      {std::unexpected(std::string("Could not inspect Marl local HTTPS trust: gone")), InstallState::NotDetected,
       "Could not inspect Marl local HTTPS trust: gone"},
  };
  for (const auto& c : cases) {
    const auto record = lt::inspect_with(dir_.path(), FixedAuthority(c.answer));
    EXPECT_EQ(record.state, c.state);
    // For all three answers the certificate path, the version "0.2.0" and a timestamp are filled
    // in.
    EXPECT_EQ(record.path, cert);
    EXPECT_EQ(record.installed_version, "0.2.0");
    EXPECT_EQ(record.message, c.message);
    EXPECT_TRUE(record.updated_at);
  }
}

// Certificates made by the openssl tool, once for the suite.
class SystemTrust : public ::testing::Test {
 protected:
  // Runs once before the suite's tests; dir_ is static, so every test shares the two certificates.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test_support::TempDir>();
    make_certificate("alias", "marl.localhost");
    make_certificate("other", "other.localhost");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Makes a self-signed P-256 certificate with host as both CN and DNS subjectAltName, valid two
  // days, with an unencrypted key, writing name.pem and name-key.pem.
  static void make_certificate(const std::string& name, const std::string& host) {
    const auto result = test_support::run_process(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-keyout",
         (dir_->path() / (name + "-key.pem")).string(), "-out", (dir_->path() / (name + ".pem")).string()},
        {});
    // openssl's stderr is shown when it fails.
    ASSERT_EQ(result.exit_status, 0) << result.err;
  }
  static fs::path cert(const std::string& name) { return dir_->path() / (name + ".pem"); }

  static std::unique_ptr<test_support::TempDir> dir_;
};

// Null until SetUpTestSuite fills it, and reset again in TearDownTestSuite.
std::unique_ptr<test_support::TempDir> SystemTrust::dir_;

// A missing store file and a missing directory leave the store empty, so the answer is a plain
// false rather than an error.
TEST_F(SystemTrust, UntrustedSelfSignedCertificateIsNo) {
  test_support::ScopedEnv file("SSL_CERT_FILE", (dir_->path() / "empty-store.pem").string());
  test_support::ScopedEnv dir("SSL_CERT_DIR", dir_->path().string() + "/no-such-dir");
  const auto answer = lt::SystemTrustAuthority{}.trusted(cert("alias"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(*answer);
  // The system's own store does not hold it either.
  test_support::ScopedEnv reset_file("SSL_CERT_FILE", std::nullopt);
  test_support::ScopedEnv reset_dir("SSL_CERT_DIR", std::nullopt);
  EXPECT_EQ(lt::SystemTrustAuthority{}.trusted(cert("alias")), false);
}

// The store holds this very certificate and its name is the alias host, so it is trusted.
TEST_F(SystemTrust, TrustedCertificateForTheAliasHostIsYes) {
  test_support::ScopedEnv file("SSL_CERT_FILE", cert("alias").string());
  const auto answer = lt::SystemTrustAuthority{}.trusted(cert("alias"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(*answer);
}

// Being in the store is not enough: this certificate names other.localhost, so the answer is
// false.
TEST_F(SystemTrust, TrustedCertificateForAnotherHostIsNo) {
  test_support::ScopedEnv file("SSL_CERT_FILE", cert("other").string());
  EXPECT_EQ(lt::SystemTrustAuthority{}.trusted(cert("other")), false);
}

// A missing file yields the OS error text after the fixed prefix; for unparseable content only the
// prefix is fixed.
TEST_F(SystemTrust, UnloadableCertificateIsAnError) {
  const auto missing = lt::SystemTrustAuthority{}.trusted(dir_->path() / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not inspect Marl local HTTPS trust: No such file or directory (os error 2)");
  test_support::write_file(dir_->path() / "garbage.pem", "not a certificate");
  const auto garbage = lt::SystemTrustAuthority{}.trusted(dir_->path() / "garbage.pem");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Could not inspect Marl local HTTPS trust: ")) << garbage.error();
}

// inspect uses the real authority, so prepared material whose certificate is in the store ends as
// Installed.
TEST_F(SystemTrust, InspectionOfPreparedTrustedMaterial) {
  test_support::TempDir app;
  const auto files = lt::artifacts(app.path());
  fs::create_directories(files.marker.parent_path());
  fs::copy_file(cert("alias"), files.certificate);
  fs::copy_file(dir_->path() / "alias-key.pem", files.key);
  test_support::write_file(files.marker, kCurrentMarker);
  // Sets 0600 explicitly so the owner-only check passes whatever modes copy_file and write_file
  // left.
  for (const auto& f : {files.certificate, files.key, files.marker}) ::chmod(f.c_str(), 0600);

  test_support::ScopedEnv file("SSL_CERT_FILE", cert("alias").string());
  const auto record = lt::inspect(app.path());
  EXPECT_EQ(record.state, InstallState::Installed);
  EXPECT_EQ(record.message, "Marl local HTTPS trust is ready.");
}

}  // namespace
