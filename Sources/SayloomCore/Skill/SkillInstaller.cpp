/*
 * Installs one fixed skill document into the configuration folders of several coding assistants,
 * and reports whether each copy there is current. SkillTarget turns an assistant into names and
 * into paths under the home folder, and SkillInstaller joins those to its homeDirectory for
 * detection, status and installation. Whether a copy is current is decided by comparing SHA-256
 * digests with the document's own, so one changed byte is enough to make it outdated. The JSON
 * functions carry statuses and results out as text and read them back, and SkillInstallerError
 * reports an unknown argument or a failed check after installation.
 */
#include "Skill/SkillInstaller.hpp"

#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "Base/FileURL.hpp"
#include "Base/Paths.hpp"
#include "Base/Unicode.hpp"
#include "Skill/SkillTemplate.hpp"

namespace sayloom {

namespace fs = std::filesystem;

// MARK: - Targets

const std::array<SkillTarget, 4>& SkillTarget::allCases() {
    // The order here is the order of detection, of the status list and of what "all" installs. The
    // array is static and returned by reference, so separate calls for begin() and end() give
    // iterators into the same array.
    static const std::array<SkillTarget, 4> cases{SkillTarget::claude, SkillTarget::codex, SkillTarget::cursor,
                                                  SkillTarget::antigravity};
    return cases;
}

// Searches through rawValue(), so the two directions cannot disagree. The comparison is
// case-sensitive: "Codex" finds nothing here, and resolveTargets lowercases its argument before
// asking.
std::optional<SkillTarget> SkillTarget::fromRawValue(std::string_view raw) {
    for (SkillTarget target : allCases()) {
        if (target.rawValue() == raw) return target;
    }
    return std::nullopt;
}

// These texts are both the "target" member in the JSON and the words resolveTargets accepts, so
// changing one affects stored or sent data as well as arguments. The message in unknownTarget
// lists them by hand and has to be kept in step.
std::string_view SkillTarget::rawValue() const {
    switch (value_) {
        case claude: return "claude";
        case codex: return "codex";
        case cursor: return "cursor";
        case antigravity: return "antigravity";
    }
    return "";
}

std::string_view SkillTarget::displayName() const {
    switch (value_) {
        case claude: return "Claude Code";
        case codex: return "Codex";
        case cursor: return "Cursor";
        case antigravity: return "Antigravity";
    }
    return "";
}

// The folder and the document's directory name are joined as plain text, so each folder must end
// with a slash. None may begin with one: skillFileURL joins with the path operator "/", where an
// absolute right-hand side would replace the home folder.
std::string SkillTarget::relativeSkillFilePath() const {
    std::string skillsFolder;
    switch (value_) {
        case claude: skillsFolder = ".claude/skills/"; break;
        case codex: skillsFolder = ".codex/skills/"; break;
        case cursor: skillsFolder = ".cursor/skills/"; break;
        case antigravity: skillsFolder = ".gemini/config/skills/"; break;
    }
    return skillsFolder + std::string(SkillTemplate::skillDirectoryName) + "/" + std::string(SkillTemplate::fileName);
}

// For antigravity a plain ".gemini" folder is enough to count as detected, even though the skill
// goes below ".gemini/config"; install creates the folders in between.
std::vector<std::string_view> SkillTarget::relativeDetectionRoots() const {
    switch (value_) {
        case claude: return {".claude"};
        case codex: return {".codex"};
        case cursor: return {".cursor"};
        case antigravity: return {".gemini/config", ".gemini"};
    }
    return {};
}

fs::path SkillTarget::skillFileURL(const fs::path& homeDirectory) const {
    return homeDirectory / relativeSkillFilePath();
}

bool SkillTarget::isHarnessDetected(const fs::path& homeDirectory) const {
    for (auto root : relativeDetectionRoots()) {
        std::error_code ec;
        // The overload with an error code does not throw for a missing or inaccessible folder. The
        // code itself is not examined, so such a folder simply counts as absent.
        if (fs::is_directory(homeDirectory / root, ec)) return true;
    }
    return false;
}

// MARK: - States and actions

// MARK: - JSON

namespace {

std::string requiredText(const Json& object, const char* key) {
    return json_read::string(json_read::requiredMember(object, key), key);
}

// The parser is passed in because SkillTarget has its own lookup while the two enumerations use
// their RawValues tables; all of them share this one error text for an unknown value.
template <typename T>
T requiredRawValue(const Json& object, const char* key, std::optional<T> (*parse)(std::string_view)) {
    auto text = requiredText(object, key);
    auto value = parse(text);
    if (!value)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("Unknown value for key \"") + key + "\": " + text);
    return *value;
}

// Text that cannot be turned into a path is refused here, so callers never receive an empty
// optional or have to test for one.
fs::path requiredFileURL(const Json& object, const char* key) {
    auto text = requiredText(object, key);
    auto path = platform::pathFromFileURLString(text);
    if (!path)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("Invalid file URL for key \"") + key + "\": " + text);
    return *path;
}

}  // namespace

Json toJson(const SkillTargetStatus& status) {
    Json json = Json::object();
    json["target"] = std::string(status.target.rawValue());
    json["displayName"] = status.displayName;
    json["skillFileURL"] = platform::fileURLString(status.skillFileURL, false);
    json["isHarnessDetected"] = status.isHarnessDetected;
    json["state"] = std::string(rawValue(status.state));
    if (status.installedSHA256) json["installedSHA256"] = *status.installedSHA256;
    return json;
}

Json toJson(const SkillInstallResult& result) {
    Json json = Json::object();
    json["target"] = std::string(result.target.rawValue());
    json["displayName"] = result.displayName;
    json["fileURL"] = platform::fileURLString(result.fileURL, false);
    json["action"] = std::string(rawValue(result.action));
    json["sha256"] = result.sha256;
    return json;
}

// Members are read in a fixed order, and the first bad one ends the reading with its error. The
// display name is taken as written and not derived again from the target.
SkillTargetStatus skillTargetStatusFromJson(const Json& json) {
    const Json& object = json_read::object(json, "SkillTargetStatus");
    SkillTargetStatus status;
    status.target = requiredRawValue<SkillTarget>(object, "target", &SkillTarget::fromRawValue);
    status.displayName = requiredText(object, "displayName");
    status.skillFileURL = requiredFileURL(object, "skillFileURL");
    status.isHarnessDetected =
        json_read::boolean(json_read::requiredMember(object, "isHarnessDetected"), "isHarnessDetected");
    status.state = requiredRawValue<SkillInstallState>(object, "state", &skillInstallStateFromRawValue);
    // An absent digest leaves the field empty, which matches toJson omitting it, so a status
    // without a readable file survives the round trip.
    if (const Json* digest = json_read::optionalMember(object, "installedSHA256"))
        status.installedSHA256 = json_read::string(*digest, "installedSHA256");
    return status;
}

SkillInstallResult skillInstallResultFromJson(const Json& json) {
    const Json& object = json_read::object(json, "SkillInstallResult");
    SkillInstallResult result;
    result.target = requiredRawValue<SkillTarget>(object, "target", &SkillTarget::fromRawValue);
    result.displayName = requiredText(object, "displayName");
    result.fileURL = requiredFileURL(object, "fileURL");
    result.action = requiredRawValue<SkillInstallAction>(object, "action", &skillInstallActionFromRawValue);
    result.sha256 = requiredText(object, "sha256");
    return result;
}

// MARK: - Errors

SkillInstallerError SkillInstallerError::unknownTarget(std::string argument) {
    SkillInstallerError error(Kind::unknownTarget, "Unknown skill target '" + argument +
                                                       "'. Expected one of: claude, codex, cursor, antigravity, all.");
    // Moved only after the message has been built from it; the other way round the message would
    // quote a moved-from string. integrityCheckFailed keeps the same order for its file.
    error.argument_ = std::move(argument);
    return error;
}

SkillInstallerError SkillInstallerError::integrityCheckFailed(SkillTarget target, fs::path file) {
    SkillInstallerError error(Kind::integrityCheckFailed, "Installed SKILL.md for " +
                                                              std::string(target.displayName()) +
                                                              " failed SHA-256 verification at " + file.string() + ".");
    error.target_ = target;
    error.file_ = std::move(file);
    return error;
}

// MARK: - Installer

namespace {

// Turns the failure value of the atomic write into an exception: the failed step becomes the text,
// and the error number is kept as a generic error code that callers can inspect.
void writeDocument(const fs::path& file) {
    auto failure = platform::writeFileAtomically(file, SkillTemplate::canonicalData());
    if (!failure) return;
    const char* step = "write failed";
    switch (failure->step) {
        case platform::AtomicWriteError::Step::open: step = "open failed"; break;
        case platform::AtomicWriteError::Step::write: step = "write failed"; break;
        case platform::AtomicWriteError::Step::fsync: step = "fsync failed"; break;
        case platform::AtomicWriteError::Step::rename: step = "rename failed"; break;
    }
    throw fs::filesystem_error(step, file, std::error_code(failure->errorNumber, std::generic_category()));
}

}  // namespace

fs::path SkillInstaller::defaultHomeDirectory(const platform::EnvironmentMap& environment) {
    if (auto it = environment.find("HOME"); it != environment.end()) {
        auto trimmed = platform::unicode::trim(it->second, platform::unicode::CharacterSet::whitespacesAndNewlines);
        // The empty test must come first, because front() on an empty string is undefined. For
        // example " /home/a\n" gives "/home/a", while "work" or "~/a" falls through to the lookup
        // below.
        if (!trimmed.empty() && trimmed.front() == '/') return fs::path(trimmed);
    }
    return platform::Paths::from(environment).home;
}

std::vector<SkillTarget> SkillInstaller::detectInstalledHarnesses() const {
    std::vector<SkillTarget> detected;
    for (SkillTarget target : SkillTarget::allCases()) {
        if (target.isHarnessDetected(homeDirectory)) detected.push_back(target);
    }
    return detected;
}

SkillTargetStatus SkillInstaller::status(SkillTarget target) const {
    SkillTargetStatus status;
    status.target = target;
    status.displayName = std::string(target.displayName());
    status.skillFileURL = target.skillFileURL(homeDirectory);
    status.isHarnessDetected = target.isHarnessDetected(homeDirectory);
    // State and digest come from this single read, so they describe the same bytes even if the
    // file is replaced meanwhile.
    if (auto bytes = platform::readFileBytes(status.skillFileURL)) {
        auto digest = SkillTemplate::sha256Hex(std::string_view(*bytes));
        status.state = digest == SkillTemplate::sha256Hex() ? SkillInstallState::installedUpToDate
                                                            : SkillInstallState::needsUpdate;
        // Moved only after the comparison above has used it.
        status.installedSHA256 = std::move(digest);
    } else {
        status.state = SkillInstallState::notInstalled;
    }
    return status;
}

// Each target is examined in turn, so the list is not one snapshot: a file changed during the loop
// may show its old or its new state.
std::vector<SkillTargetStatus> SkillInstaller::statusForAllTargets() const {
    std::vector<SkillTargetStatus> statuses;
    for (SkillTarget target : SkillTarget::allCases()) statuses.push_back(status(target));
    return statuses;
}

SkillInstallResult SkillInstaller::install(SkillTarget target) const {
    const fs::path file = target.skillFileURL(homeDirectory);
    // Owner-only whatever the creation mask: another account must not be able
    // to swap the instructions an assistant follows.
    if (int error = platform::createPrivateDirectories(file.parent_path()))
        throw fs::filesystem_error("cannot create directories", file.parent_path(),
                                   std::error_code(error, std::generic_category()));

    SkillInstallAction action;
    // Any readable copy with a different digest is replaced, including one the user edited by
    // hand; no backup is made here.
    if (auto existing = platform::readFileBytes(file)) {
        if (SkillTemplate::sha256Hex(std::string_view(*existing)) == SkillTemplate::sha256Hex()) {
            action = SkillInstallAction::unchanged;
        } else {
            writeDocument(file);
            action = SkillInstallAction::updated;
        }
    } else {
        writeDocument(file);
        action = SkillInstallAction::installed;
    }

    // Reads through the path again instead of relying on the write's success, so a copy changed in
    // between is noticed. A failure here throws without undoing the write.
    auto written = platform::readFileBytes(file);
    if (!written || SkillTemplate::sha256Hex(std::string_view(*written)) != SkillTemplate::sha256Hex())
        throw SkillInstallerError::integrityCheckFailed(target, file);

    // The values follow the field order of SkillInstallResult. The document's digest can stand for
    // the file's because the check above found them equal.
    return SkillInstallResult{target, std::string(target.displayName()), file, action, SkillTemplate::sha256Hex()};
}

// Given codex, claude, codex, this installs codex and then claude and returns two results. The
// linear search is enough, as there are only four distinct targets. If one install throws, the
// results gathered so far are lost to the caller.
std::vector<SkillInstallResult> SkillInstaller::install(const std::vector<SkillTarget>& targets) const {
    std::vector<SkillInstallResult> results;
    std::vector<SkillTarget> done;
    for (SkillTarget target : targets) {
        bool seen = false;
        for (SkillTarget previous : done) seen = seen || previous == target;
        if (seen) continue;
        done.push_back(target);
        results.push_back(install(target));
    }
    return results;
}

// With no assistant detected this returns an empty list and writes nothing.
std::vector<SkillInstallResult> SkillInstaller::installDetected() const { return install(detectInstalledHarnesses()); }

std::vector<SkillTarget> SkillInstaller::resolveTargets(std::string_view argument) {
    std::string normalized = platform::unicode::lowercased(
        platform::unicode::trim(argument, platform::unicode::CharacterSet::whitespacesAndNewlines));
    // Yields every known target whether or not it is detected, unlike installDetected.
    if (normalized == "all") return {SkillTarget::allCases().begin(), SkillTarget::allCases().end()};
    // " Codex\n" has become "codex" and matches. A display name such as "Claude Code" does not,
    // nor does a blank argument, and both end in the error below.
    if (auto target = SkillTarget::fromRawValue(normalized)) return {*target};
    throw SkillInstallerError::unknownTarget(std::string(argument));
}

}  // namespace sayloom
