#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// A coding-assistant tool that can receive the skill document; the raw value
/// is the case name.
enum class AgentHarnessTarget { claudeCode, codex, cursor, antigravity };

template <>
struct RawValues<AgentHarnessTarget> {
    static constexpr std::array cases{std::pair{AgentHarnessTarget::claudeCode, std::string_view("claudeCode")},
                                      std::pair{AgentHarnessTarget::codex, std::string_view("codex")},
                                      std::pair{AgentHarnessTarget::cursor, std::string_view("cursor")},
                                      std::pair{AgentHarnessTarget::antigravity, std::string_view("antigravity")}};
};

/// The tool's folder in the home folder `home` (".claude", ".codex", ".cursor",
/// ".gemini"; the application passes its run's `AppEnvironment` home); nothing
/// is created.
std::filesystem::path rootDirectoryURL(AgentHarnessTarget target, const std::filesystem::path& home);

/// The tool's skill document, "~/…/skills/sayloom/SKILL.md" as written.
std::string_view skillDocumentPath(AgentHarnessTarget target);

/// Whether the tool's skill document exists in the home folder `home` (its
/// content is not checked).
bool isSkillInstalled(AgentHarnessTarget target, const std::filesystem::path& home);

}  // namespace sayloom
