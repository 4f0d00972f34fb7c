/*
 * Maps each assistant to its folder and its skill document, and checks the disk for that document.
 * The folder and the document path come from separate switches, so a tool whose location changes
 * needs both edited.
 */
#include "Settings/AgentHarnessTarget.hpp"

#include <system_error>

namespace sayloom {

std::filesystem::path rootDirectoryURL(AgentHarnessTarget target, const std::filesystem::path& home) {
    switch (target) {
        case AgentHarnessTarget::claudeCode: return home / ".claude";
        case AgentHarnessTarget::codex: return home / ".codex";
        case AgentHarnessTarget::cursor: return home / ".cursor";
        case AgentHarnessTarget::antigravity: return home / ".gemini";
    }
    return home;
}

std::string_view skillDocumentPath(AgentHarnessTarget target) {
    switch (target) {
        case AgentHarnessTarget::claudeCode: return "~/.claude/skills/sayloom/SKILL.md";
        case AgentHarnessTarget::codex: return "~/.codex/skills/sayloom/SKILL.md";
        case AgentHarnessTarget::cursor: return "~/.cursor/skills/sayloom/SKILL.md";
        // The document sits under "config" here, so it cannot be derived by appending "skills" to
        // the tool's root folder.
        case AgentHarnessTarget::antigravity: return "~/.gemini/config/skills/sayloom/SKILL.md";
    }
    return {};
}

bool isSkillInstalled(AgentHarnessTarget target, const std::filesystem::path& home) {
    std::string_view path = skillDocumentPath(target);
    // Every path begins with "~/": the rest is relative to the home folder.
    std::filesystem::path expanded = home / std::filesystem::path(path.substr(2));
    std::error_code ec;
    // With the error code, a failed lookup such as a denied folder yields false instead of
    // throwing.
    return std::filesystem::exists(expanded, ec);
}

}  // namespace sayloom
