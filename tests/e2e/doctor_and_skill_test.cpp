/*
 * Runs the built program through the E2eTest fixture and checks what `doctor` and `print-skill`
 * print. Each report is split into lines, and single lines are found by their opening words, so
 * most checks do not depend on line order. The fixture's environment, changed through
 * `extra_env_`, decides what each run can see: PATH, the settings and discovery files in the
 * app-data directory, and the launchers the enable script installs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/bridge_client.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Splits on '\n' with getline, so a trailing newline adds no empty last line and any '\r' stays in
// the line; empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the first line that begins with `prefix`, or "" when none does, so a test that expects a
// line to be absent compares the result with "".
std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return l;
  }
  return "";
}

class Doctor : public E2eTest {};

TEST_F(Doctor, WithoutABridgeTheDiscoveryErrorShowsTwice) {
  // With PATH removed from the environment, the command lookup can find nothing, so the report
  // must say "no".
  extra_env_.push_back({"PATH", std::nullopt});
  auto r = marl({"doctor"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = lines_of(r.out);
  // Checks the report's length and keeps the fixed indices used below within range.
  ASSERT_GE(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Marl Agent Bridge Doctor");
  EXPECT_EQ(lines[1], "App data: " + app_data().string());
  EXPECT_EQ(lines[2], "Legacy app data: not found");
  EXPECT_EQ(lines[3], "Settings: disabled");
  // A single not-answering text is shared by the Discovery and Health lines, which is why the
  // error shows twice.
  const std::string not_answering(marl_bridge::kNotAnswering);
  EXPECT_EQ(line_starting(lines, "Discovery: "), "Discovery: " + not_answering);
  EXPECT_EQ(line_starting(lines, "Health: "), "Health: " + not_answering);
  EXPECT_EQ(line_starting(lines, "Link port: "), "");
  EXPECT_EQ(line_starting(lines, "CLI on PATH: "), "CLI on PATH: no");
  // `rfind(prefix, 0) == 0` is a starts-with test on the last line.
  EXPECT_EQ(lines.back().rfind("Marl local trust material: ", 0), 0u) << lines.back();
}

TEST_F(Doctor, WithARunningBridgeItReportsItsHealth) {
  enable_agent_bridge();
  auto url = marl({"url", note("d.md", "d").string()});
  ASSERT_EQ(url.exit_status, 0) << url.err;
  // The helper that the `url` run started wrote this record; its port and pid are what the report
  // must repeat.
  auto record = marl_bridge::load_discovery(app_data() / "browser_bridge.json");
  ASSERT_TRUE(record);

  auto r = marl({"doctor"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = lines_of(r.out);
  const std::string port = std::to_string(record->port);
  EXPECT_EQ(line_starting(lines, "Settings: "), "Settings: enabled");
  EXPECT_EQ(line_starting(lines, "Discovery: "),
            "Discovery: port " + port + " pid " + std::to_string(record->process_id) + " BackgroundHelper 0.2.0");
  EXPECT_EQ(line_starting(lines, "Health: "), "Health: ok on port " + port + " BackgroundHelper 0.2.0");
  // If the helper could not get 9898, something else holds it and doctor names the holder; if it
  // did get 9898, no such line is checked.
  if (record->port != 9898) {
    EXPECT_TRUE(line_starting(lines, "Link port: 9898 is held by ").size() > 0);
  }
}

TEST_F(Doctor, AMalformedSettingsFileIsNamed) {
  test_support::write_file(app_data() / "agent_bridge.json", "[]");
  auto r = marl({"doctor"});
  ASSERT_EQ(r.exit_status, 0);
  const auto lines = lines_of(r.out);
  // "[]" parses as JSON but is not a settings object; the bridge is then reported disabled and the
  // issue line comes right after.
  EXPECT_EQ(lines[3], "Settings: disabled");
  EXPECT_EQ(lines[4], "Settings issue: Malformed");
}

// The conditional lines: a bridge recorded away from the usual port, a
// recorded shim path of the legacy identifier, a stored fallback reason and
// the command on PATH.
TEST_F(Doctor, ConditionalLinesAppearWhenTheirConditionsHold) {
  const fs::path bin = dir_ / "bin";
  test_support::write_file(bin / "marl-bridge", "#!/bin/sh\n");
  // The PATH has a missing directory and an empty entry before `bin`; the lookup must pass over
  // both and still find the script.
  extra_env_.push_back({"PATH", "/nonexistent::" + bin.string()});
  test_support::write_file(
      app_data() / "agent_bridge.json",
      R"({"version":1,"enabled":true,"startAtLogin":false,"onboardingSeen":true,)"
      R"("cliShim":{"state":"installed","path":"/x/app.marl.notes/bin/marl-bridge","installedVersion":null,"updatedAt":null,"message":null},)"
      R"("localLinks":{"state":"fallback","selectedMode":"directLoopback","provider":"directLoopback","proxy":"unavailable",)"
      R"("trust":"unavailable","updatedAt":1,"fallbackReason":"alias did not resolve","message":null}})");
  // Nothing listens on a free port, so Health reports not answering while Discovery still repeats
  // the planted record.
  const std::uint16_t port = test_support::free_port();
  test_support::write_file(app_data() / "browser_bridge.json",
                           R"({"version":1,"port":)" + std::to_string(port) +
                               R"(,"registrationSecret":"r","processId":7,"startedAtUnixMs":2,)"
                               R"("owner":{"ownerKind":"appOpenCompatibility","ownerLabel":"x","buildVersion":"0.1.0"}})");
  auto r = marl({"doctor"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = lines_of(r.out);
  EXPECT_EQ(line_starting(lines, "Discovery: "),
            "Discovery: port " + std::to_string(port) + " pid 7 AppOpenCompatibility 0.1.0");
  EXPECT_EQ(line_starting(lines, "Health: "), "Health: " + std::string(marl_bridge::kNotAnswering));
  // Who holds 9898 varies from run to run, so only the line's ending is compared.
  const std::string link_port = line_starting(lines, "Link port: 9898 is held by ");
  EXPECT_TRUE(link_port.ends_with(
      " \u2014 links made before won't open until it quits; the bridge takes the port back on its own"))
      << link_port;
  EXPECT_EQ(line_starting(lines, "CLI on PATH: "), "CLI on PATH: yes");
  // The recorded path is under the legacy identifier, so doctor marks it stale.
  EXPECT_EQ(line_starting(lines, "Recorded CLI path: "), "Recorded CLI path: /x/app.marl.notes/bin/marl-bridge (stale)");
  EXPECT_EQ(line_starting(lines, "Marl local links: "), "Marl local links: DirectLoopback (Fallback)");
  // A stored fallback reason is printed as the report's final line.
  EXPECT_EQ(lines.back(), "Marl local links fallback: alias did not resolve");
}

class PrintSkill : public E2eTest {};

TEST_F(PrintSkill, NamesTheShimWhenInstalledElseThisExecutable) {
  auto without = marl({"print-skill"});
  ASSERT_EQ(without.exit_status, 0);
  // Resolving symlinks makes the path match the one the program prints for itself.
  const std::string executable = fs::canonical(test_support::binary_path()).string();
  EXPECT_NE(without.out.find("'" + executable + "'"), std::string::npos);

  const fs::path shim = app_data() / "bin" / "marl-bridge";
  test_support::write_file(shim, "#!/bin/sh\n");
  auto with = marl({"print-skill"});
  ASSERT_EQ(with.exit_status, 0);
  EXPECT_NE(with.out.find("'" + shim.string() + "'"), std::string::npos);
  EXPECT_TRUE(with.out.ends_with("\n"));
  // The skill text opens with a "---" line.
  EXPECT_EQ(with.out.rfind("---\n", 0), 0u);
}

// As after ./scripts/setup on a fresh machine: the enable script installs the
// two launchers for the built program; doctor calls both current, and the
// command lines of the skill text, run word for word with a file's absolute
// path, print a working link: the first one, and the shim's line of the
// fallback once ~/.local/bin is gone.
TEST_F(PrintSkill, TheSkillsCommandsWorkOnceTheLaunchersAreInstalled) {
  // The script runs in the test environment, so it installs its launchers under the fixture's home
  // and app-data directory.
  const auto setup = test_support::run_process(
      (test_support::source_dir() / "scripts" / "enable-agent-bridge").string(),
      {"--helper", test_support::binary_path()}, environment());
  ASSERT_EQ(setup.exit_status, 0) << setup.err;
  const fs::path shim = app_data() / "bin" / "marl-bridge";
  const fs::path command = home_ / ".local" / "bin" / "marl-bridge";

  auto doctor = marl({"doctor"});
  ASSERT_EQ(doctor.exit_status, 0) << doctor.err;
  const auto lines = lines_of(doctor.out);
  EXPECT_EQ(line_starting(lines, "CLI shim: "), "CLI shim: Installed");
  EXPECT_EQ(line_starting(lines, "CLI fallback: "), "CLI fallback: " + shim.string() + " (Current)");
  EXPECT_EQ(line_starting(lines, "CLI command: "), "CLI command: " + command.string() + " (Current)");

  auto skill = marl({"print-skill"});
  ASSERT_EQ(skill.exit_status, 0);
  const auto skill_lines = lines_of(skill.out);
  const std::string placeholder = "<absolute-path-to-file>";
  // The first command line relies on the shell to expand "$HOME"; the fallback line names the shim
  // by its single-quoted absolute path.
  const std::string first = line_starting(skill_lines, "\"$HOME/.local/bin/marl-bridge\" url ");
  const std::string fallback = line_starting(skill_lines, "'" + shim.string() + "' url ");
  ASSERT_TRUE(first.ends_with(placeholder)) << skill.out;
  ASSERT_TRUE(fallback.ends_with(placeholder)) << skill.out;

  const fs::path file = note("skill.md", "# from the skill\n");
  const auto run_word_for_word = [&](std::string line) {
    // Puts the file in place of the trailing placeholder, for example "... url
    // <absolute-path-to-file>" becomes "... url /tmp/x/skill.md"; the asserts above make sure the
    // line ends with the placeholder, so the index is in range.
    line.replace(line.size() - placeholder.size(), placeholder.size(), file.string());
    return test_support::run_process("/bin/sh", {"-c", line}, environment());
  };
  auto by_command = run_word_for_word(first);
  ASSERT_EQ(by_command.exit_status, 0) << by_command.err;
  const auto link = parse_link(by_command.out.substr(0, by_command.out.find('\n')));
  ASSERT_TRUE(link) << by_command.out;
  auto page = marl_bridge::http_request(link->port, "GET", "/d/" + link->token, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("skill.md"), std::string::npos);

  // Without ~/.local/bin the first line must fail, while the shim's line still prints the same
  // output as the first run did.
  fs::remove_all(home_ / ".local" / "bin");
  EXPECT_NE(run_word_for_word(first).exit_status, 0);
  auto by_shim = run_word_for_word(fallback);
  ASSERT_EQ(by_shim.exit_status, 0) << by_shim.err;
  EXPECT_EQ(by_shim.out, by_command.out);
}

}  // namespace
}  // namespace e2e
