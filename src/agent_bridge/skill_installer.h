// The agent skill text: a Markdown document that AI coding agents load as a
// skill, telling them when and how to run `marl-bridge url`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace agent_bridge::skill_installer {

// Marks a skill file as one this system wrote; it is the fifth line of the text.
inline constexpr std::string_view kManagedSkillMarker = "<!-- Marl-managed Agent Bridge skill -->";

// The helper path as one POSIX shell word: always single-quoted, each ' as '\''.
// Invalid UTF-8 in the path becomes U+FFFD first.
std::string shell_quote(const std::filesystem::path& path);

// The skill text naming `helper_path` as the private fallback command.
std::string skill_template(const std::filesystem::path& helper_path);

}  // namespace agent_bridge::skill_installer
