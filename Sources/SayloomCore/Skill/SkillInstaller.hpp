#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Environment.hpp"
#include "JSON/JSONCoding.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// A coding assistant that receives the skill document. Paths are relative to
/// the home folder.
class SkillTarget {
public:
    enum Value { claude, codex, cursor, antigravity };

    constexpr SkillTarget(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    /// claude, codex, cursor, antigravity.
    static const std::array<SkillTarget, 4>& allCases();
    /// Exact raw values only.
    static std::optional<SkillTarget> fromRawValue(std::string_view raw);

    /// The case name: "claude", "codex", "cursor" or "antigravity".
    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    /// "Claude Code", "Codex", "Cursor" or "Antigravity".
    std::string_view displayName() const;
    /// For example ".claude/skills/sayloom/SKILL.md"; Antigravity's copy always
    /// lives under ".gemini/config".
    std::string relativeSkillFilePath() const;
    /// The folders whose presence shows the assistant is installed, in order.
    std::vector<std::string_view> relativeDetectionRoots() const;

    /// The home folder plus `relativeSkillFilePath()`.
    std::filesystem::path skillFileURL(const std::filesystem::path& homeDirectory) const;
    /// True as soon as one detection root is a folder (links to folders count,
    /// plain files do not).
    bool isHarnessDetected(const std::filesystem::path& homeDirectory) const;

private:
    Value value_;
};

enum class SkillInstallState { notInstalled, installedUpToDate, needsUpdate };
enum class SkillInstallAction {
    /// There was no readable copy and one was written.
    installed,
    /// A different copy was replaced.
    updated,
    /// The copy was already current and was not written.
    unchanged,
};

template <>
struct RawValues<SkillInstallState> {
    static constexpr std::array cases{
        std::pair{SkillInstallState::notInstalled, std::string_view("notInstalled")},
        std::pair{SkillInstallState::installedUpToDate, std::string_view("installedUpToDate")},
        std::pair{SkillInstallState::needsUpdate, std::string_view("needsUpdate")}};
};

template <>
struct RawValues<SkillInstallAction> {
    static constexpr std::array cases{std::pair{SkillInstallAction::installed, std::string_view("installed")},
                                      std::pair{SkillInstallAction::updated, std::string_view("updated")},
                                      std::pair{SkillInstallAction::unchanged, std::string_view("unchanged")}};
};

inline std::optional<SkillInstallState> skillInstallStateFromRawValue(std::string_view raw) {
    return fromRawValue<SkillInstallState>(raw);
}
inline std::optional<SkillInstallAction> skillInstallActionFromRawValue(std::string_view raw) {
    return fromRawValue<SkillInstallAction>(raw);
}

/// One assistant's skill state.
struct SkillTargetStatus {
    SkillTarget target = SkillTarget::claude;
    std::string displayName;
    std::filesystem::path skillFileURL;
    bool isHarnessDetected = false;
    SkillInstallState state = SkillInstallState::notInstalled;
    /// The digest of the file found; nothing when no file could be read.
    std::optional<std::string> installedSHA256;

    std::string_view id() const { return target.rawValue(); }
    friend bool operator==(const SkillTargetStatus&, const SkillTargetStatus&) = default;
};

/// The outcome for one assistant.
struct SkillInstallResult {
    SkillTarget target = SkillTarget::claude;
    std::string displayName;
    /// The file written or verified.
    std::filesystem::path fileURL;
    SkillInstallAction action = SkillInstallAction::installed;
    /// The document's digest, which the file now has.
    std::string sha256;

    friend bool operator==(const SkillInstallResult&, const SkillInstallResult&) = default;
};

/// Members named after the fields, targets and states by raw value, file
/// locations as file URLs; an absent "installedSHA256" is left out.
Json toJson(const SkillTargetStatus& status);
Json toJson(const SkillInstallResult& result);
/// Throw `DecodingError` on anything that does not read back.
SkillTargetStatus skillTargetStatusFromJson(const Json& json);
SkillInstallResult skillInstallResultFromJson(const Json& json);

/// A refused argument or a copy that did not read back as the document. Folder
/// creation and write failures are thrown as `std::filesystem::filesystem_error`.
class SkillInstallerError : public std::exception {
public:
    enum class Kind { unknownTarget, integrityCheckFailed };

    /// Carries the argument exactly as the caller gave it.
    static SkillInstallerError unknownTarget(std::string argument);
    static SkillInstallerError integrityCheckFailed(SkillTarget target, std::filesystem::path file);

    Kind kind() const { return kind_; }
    /// The refused argument (`unknownTarget`).
    const std::string& argument() const { return argument_; }
    /// The target and file that failed the check (`integrityCheckFailed`).
    std::optional<SkillTarget> target() const { return target_; }
    const std::filesystem::path& file() const { return file_; }

    std::string description() const { return description_; }
    std::string errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    SkillInstallerError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string argument_;
    std::optional<SkillTarget> target_;
    std::filesystem::path file_;
    std::string description_;
};

/// Puts the skill document into the assistants' skill folders and reports their
/// state. Holds no state of its own: every call works on the file system afresh,
/// and installers may run at once on any threads. Every write replaces the file
/// atomically, so readers see the previous copy or the whole new one.
class SkillInstaller {
public:
    /// `HOME` trimmed of white space and line breaks when it is then an absolute
    /// path (no "~" expansion, links left alone), else the account's home folder.
    static std::filesystem::path defaultHomeDirectory(const platform::EnvironmentMap& environment);

    explicit SkillInstaller(std::filesystem::path homeDirectory) : homeDirectory(std::move(homeDirectory)) {}

    /// The detected assistants, in `SkillTarget::allCases()` order.
    std::vector<SkillTarget> detectInstalledHarnesses() const;

    /// Never fails nor waits: whatever cannot be read (also a FIFO or anything
    /// else that is no regular file) counts as not installed.
    SkillTargetStatus status(SkillTarget target) const;
    std::vector<SkillTargetStatus> statusForAllTargets() const;

    /// Creates the missing folders owner-only, writes the document unless the
    /// copy is current (a FIFO or socket in the file's place is replaced), then
    /// reads the file back and checks its digest (also when nothing was written).
    SkillInstallResult install(SkillTarget target) const;
    /// Each distinct target once, in first-seen order; the first failure is
    /// thrown and the targets done before it keep their new files.
    std::vector<SkillInstallResult> install(const std::vector<SkillTarget>& targets) const;
    std::vector<SkillInstallResult> installDetected() const;

    /// "all" (any case, blanks around ignored) or one raw value; anything else
    /// throws `SkillInstallerError::unknownTarget` with the argument as given.
    static std::vector<SkillTarget> resolveTargets(std::string_view argument);

    std::filesystem::path homeDirectory;
};

}  // namespace sayloom

template <>
struct std::hash<sayloom::SkillTarget> {
    std::size_t operator()(sayloom::SkillTarget target) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<sayloom::SkillTarget::Value>(target)));
    }
};
