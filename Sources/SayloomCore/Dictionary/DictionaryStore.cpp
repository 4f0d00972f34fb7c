/*
 * Holds replacement rules, vocabulary and pending suggestions in memory and keeps them in step
 * with one JSON file that several processes may change. Loading comes first and may import older
 * settings; the optional folder watcher starts after it. A change takes the in-process lock, then
 * the file lock, re-reads the file if its bytes are new, edits a copy, writes it, and only then
 * adopts it and tells observers. The bytes last read or written are remembered, which is how both
 * the change path and the watcher tell foreign edits from the store's own writes.
 */
#include "Dictionary/DictionaryStore.hpp"

#include <algorithm>
#include <cerrno>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/Paths.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Dictionary/PersonalVocabulary.hpp"

namespace sayloom {

namespace uni = platform::unicode;

namespace {

// Used only in the wording of errors; the file that is opened takes its name from the options.
constexpr const char* errorFileName = "dictionary.json";

// Returns a string of its own, so the result does not depend on how long the argument lives.
std::string trimmed(std::string_view text) { return uni::trim(text, uni::CharacterSet::whitespacesAndNewlines); }

// Canonically equivalent texts compare equal.
bool sameText(std::string_view a, std::string_view b) { return a == b || uni::nfd(a) == uni::nfd(b); }

// Two matches count as the same rule when these keys are equal: " Foo " and "foo" both give "foo".
// Decomposing comes last, so an accented letter typed as one code point or as letter plus accent
// gives the same key. The key is only for comparing; rules keep their own spelling.
std::string matchKey(std::string_view match) { return uni::nfd(uni::lowercased(trimmed(match))); }

using platform::LogLevel;

// The two failures are kept apart because they lead to opposite actions: a missing file may be
// created by the next write, while an unreadable one blocks every change.
enum class FileState { missing, readable, unreadable };

// The outcome of one read. Check the state first: empty bytes can mean an empty file, a failed
// read, or a counting read whose text is in the padded buffer.
struct FileRead {
    FileState state;
    std::string bytes;
    std::string error;  // why it could not be read
    /// The bytes instead, when read for counting.
    platform::PaddedBytes padded = {};
};

/// With `forCounting`, the bytes go to `padded`, with the room the counting
/// reader reads them in.
FileRead readFile(const std::filesystem::path& path, bool forCounting = false) {
    // Never waits: a FIFO in the file's place is refused, not opened for reading.
    FileRead read{FileState::readable, {}, {}};
    platform::FileReadError error;
    if (forCounting) {
        auto result = platform::readRegularFilePadded(path, DictionaryDocument::countingPadding);
        if (auto* bytes = std::get_if<platform::PaddedBytes>(&result)) {
            read.padded = std::move(*bytes);
            return read;
        }
        error = std::get<platform::FileReadError>(result);
    } else {
        auto result = platform::readRegularFile(path);
        if (auto* bytes = std::get_if<std::string>(&result)) {
            read.bytes = std::move(*bytes);
            return read;
        }
        error = std::get<platform::FileReadError>(result);
    }
    // A folder on the way that is no folder holds no file either: the file is
    // missing, and making its folder says why it cannot be written.
    read.state =
        error.errorNumber == ENOENT || error.errorNumber == ENOTDIR ? FileState::missing : FileState::unreadable;
    // Set for a missing file too, because reload reports both failures with this text.
    read.error = error.description();
    return read;
}

}  // namespace

// ---- errors ----------------------------------------------------------------

DictionaryStoreError DictionaryStoreError::sanitizationFailed(RuleSanitizationError error) {
    // The description is taken before the error is moved into the object on the next line. The
    // whole error travels along, so a caller can get at more than its text.
    DictionaryStoreError e(Kind::sanitizationFailed, {}, error.description());
    e.sanitization_ = std::move(error);
    return e;
}

DictionaryStoreError DictionaryStoreError::suggestionNotFound(const Uuid& id) {
    auto text = id.string();
    return {Kind::suggestionNotFound, text, "Pending suggestion '" + text + "' was not found."};
}

// The description is built first because the text is moved away in the return; the other order
// would quote an emptied string.
DictionaryStoreError DictionaryStoreError::replacementNotFound(std::string text) {
    auto description = "Replacement '" + text + "' was not found.";
    return {Kind::replacementNotFound, std::move(text), std::move(description)};
}

DictionaryStoreError DictionaryStoreError::atomicWriteFailed(std::string text) {
    auto description = std::string("Failed to atomically write ") + errorFileName + ": " + text;
    return {Kind::atomicWriteFailed, std::move(text), std::move(description)};
}

DictionaryStoreError DictionaryStoreError::invalidDictionaryFile(std::string text) {
    auto description = std::string("Failed to read ") + errorFileName + ": " + text;
    return {Kind::invalidDictionaryFile, std::move(text), std::move(description)};
}

DictionaryStoreError DictionaryStoreError::emptyMatch() {
    return {Kind::emptyMatch, {}, "Replacement match text cannot be empty."};
}

// The same line serves as text and as description, since path and system message already say
// everything.
DictionaryStoreError DictionaryStoreError::fileSystemError(const std::filesystem::path& path, int errorNumber) {
    auto text = path.string() + ": " + platform::systemErrorText(errorNumber);
    return {Kind::fileSystemError, text, text};
}

// A timeout gets a kind of its own, so callers can tell a lock that another process is holding
// from one that cannot be had at all.
DictionaryStoreError DictionaryStoreError::lockFailed(const platform::FileLockError& error) {
    auto kind = error.kind == platform::FileLockError::Kind::timedOut ? Kind::lockTimedOut : Kind::lockUnavailable;
    return {kind, error.path.string(), error.description()};
}

// ---- proposal policy --------------------------------------------------------

std::optional<AgentProposalPolicy> agentProposalPolicyFromCLIValue(std::string_view value) {
    // Case and outer white space are ignored, so " Auto-Apply " gives autoApply. Anything unknown,
    // a blank value included, gives no policy, and the choice of a default is left to the caller.
    auto v = uni::lowercased(trimmed(value));
    if (v == "ask") return AgentProposalPolicy::ask;
    if (v == "auto-apply" || v == "autoapply" || v == "auto") return AgentProposalPolicy::autoApply;
    return std::nullopt;
}

// ---- creation and loading ---------------------------------------------------

std::shared_ptr<DictionaryStore> DictionaryStore::shared() {
    // A function-local static is built once even when several threads arrive together. The
    // environment is therefore read at the first call only, and later changes to it do not move
    // the store to another folder.
    static std::shared_ptr<DictionaryStore> store = [] {
        const auto environment = platform::processEnvironment();
        return create({.directory = platform::Paths::from(environment).configDirectory,
                       .legacyDefaults = defaultLegacyDefaults(environment, platform::UserDefaults::applicationDomain),
                       .startWatching = true});
    }();
    return store;
}

// Touches no file; create and countAtCreation do the disk work. fileURL_ is computed from the
// folder and name members, so these must be initialised before it. The debounce interval is held
// between 1 and 50 ms: 0 becomes 1 and 200 becomes 50.
DictionaryStore::DictionaryStore(const Options& options)
    : directoryURL_(options.directory),
      fileName_(options.fileName),
      fileURL_(directoryURL_ / fileName_),
      reloadDebounceInterval_(std::clamp<platform::Duration>(
          options.reloadDebounceInterval, std::chrono::milliseconds(1), std::chrono::milliseconds(50))),
      lockTimeout_(options.lockTimeout) {}

// The store must be owned by a shared_ptr before the watcher starts, because the watcher's
// callbacks are built from weak_from_this, which is empty inside a constructor.
std::shared_ptr<DictionaryStore> DictionaryStore::create(const Options& options) {
    std::shared_ptr<DictionaryStore> store(new DictionaryStore(options));
    // A folder that cannot be made shows at the first write, with its line.
    const int folderError = platform::createPrivateDirectories(store->directoryURL_);
    store->loadInitialOrMigrate(options.legacyDefaults, folderError);
    if (options.startWatching) store->startDirectoryWatcher();
    return store;
}

// Gives the counts a new store would start with, without building the records of an existing file.
// It still has the effects of a first load: the folder is made, stale temporary files are cleared,
// and a missing file is written from the older settings.
DictionaryStore::Counts DictionaryStore::countAtCreation(const Options& options) {
    // A store of its own that nobody else sees: its empty document is never
    // handed out, and no change is ever made through it.
    std::shared_ptr<DictionaryStore> store(new DictionaryStore(options));
    const int folderError = platform::createPrivateDirectories(store->directoryURL_);
    std::optional<Counts> counted;
    store->loadInitialOrMigrate(options.legacyDefaults, folderError, &counted);
    // Nothing was counted when the file was missing, unreadable or did not decode. The document in
    // memory answers then: the migrated one in the first case, an empty one in the other two.
    return counted ? *counted : store->counts();
}

// By now the weak pointers held by callbacks no longer lock, so a late event finds no store. The
// watcher is stopped before the members it uses go away.
DictionaryStore::~DictionaryStore() { stopWatching(); }

// The result may be a lock that is not held, so callers must ask isHeld first. A lock on the
// dictionary itself would not do: a rename puts a new file under the name, and the lock would stay
// with the old one. For "dictionary.json" the companion is ".dictionary.json.lock".
platform::FileLock DictionaryStore::lockFile(std::chrono::milliseconds timeout) const {
    // Serialises the change frame between processes: held from the re-read to
    // the rename, on a companion file that is never replaced.
    return platform::FileLock::acquire(directoryURL_ / ("." + fileName_ + ".lock"), {.mode = 0644, .timeout = timeout});
}

// Here a folder that cannot be made is an error, while creation only passes the number on to the
// first load. A store can thus start and answer reads without its folder, and a change reports the
// cause.
void DictionaryStore::createDirectory() const {
    if (int error = platform::createPrivateDirectories(directoryURL_))
        throw DictionaryStoreError::fileSystemError(directoryURL_, error);
}

// Ends in one of three ways. A missing file is replaced by what the older settings hold, and
// written if possible; an unreadable or undecodable one leaves the document empty and records the
// reason; a good one is adopted together with its bytes. With counted, a good file is only
// counted, and document and remembered bytes stay untouched.
void DictionaryStore::loadInitialOrMigrate(const LegacySources& sources, int folderError,
                                           std::optional<Counts>* counted) {
    std::lock_guard guard(lock_);
    // Reading needs no lock; the clean-up and the first write do, and they are
    // left to later when another process holds it: a stopped program must not
    // hold up every start (the lock is tried, never waited for).
    auto fileLock = lockFile(std::chrono::milliseconds(0));
    if (fileLock.isHeld()) removeStaleTemporaryFiles();
    // If the lock was obtained it stays held until this function returns, so no other store can
    // create the file between this read and the first write below.
    auto file = readFile(fileURL_, counted != nullptr);
    if (file.state == FileState::missing) {
        auto [imported, found] = migrateFromLegacyDefaults(sources);
        document_ = imported;
        // True once an older source gave a rule list that decodes or a vocabulary term. It can be
        // true with a rule count of zero, for instance when only vocabulary was found.
        didMigrateFromV1_ = found;
        migratedRulesCount_ = static_cast<int>(imported.replacements.size());
        lastLoadError_.reset();
        // Nothing unreadable is there: the store starts from what it holds, and
        // the next change writes the file or says why it cannot.
        if (folderError) {
            platform::log(LogLevel::warning,
                          "Cannot create " + fileURL_.string() + ": " +
                              DictionaryStoreError::fileSystemError(directoryURL_, folderError).what());
            return;
        }
        if (!fileLock.isHeld()) {
            // A busy lock is no failure: the process that holds it is writing the
            // file, or the first change here will.
            const auto& error = *fileLock.error();
            if (error.kind != platform::FileLockError::Kind::timedOut)
                platform::log(LogLevel::warning, "Cannot create " + fileURL_.string() + ": " + error.description());
            return;
        }
        try {
            // Remembering the written bytes lets the next change see that the file is unchanged
            // and skip decoding it. If the write fails they stay unset, the imported rules remain
            // in memory, and the next change tries to write them.
            lastDiskBytes_ = writeAtomically(imported);
        } catch (const std::exception& e) {
            platform::log(LogLevel::warning, "Cannot create " + fileURL_.string() + ": " + e.what());
        }
        return;
    }
    // A file that cannot be read is no failure swallowed: it is kept for
    // whoever asks (the tool reports it instead of listing), and every change
    // is refused with it.
    if (file.state == FileState::unreadable) {
        // The remembered bytes stay unset, so the next change cannot take the file for known
        // content: it reads it again and refuses if it still fails.
        lastLoadError_ = file.error;
        return;
    }
    try {
        if (counted) {
            *counted = DictionaryDocument::count(file.padded.view(), file.padded.padding());
            return;
        }
        // Decoding comes before either field is assigned. If it throws, the bytes are not
        // remembered, and a later change decodes the file again instead of writing over it.
        document_ = DictionaryDocument::decode(file.bytes);
        lastDiskBytes_ = std::move(file.bytes);
        lastLoadError_.reset();
    } catch (const DecodingError& e) {
        lastLoadError_ = e.what();
    }
}

// Call only with the file lock held. The prefix must agree with the temporary name made in
// writeAtomically: ".dictionary.json.tmp." catches those files but not ".dictionary.json.lock".
// Failures are logged and do not stop loading.
void DictionaryStore::removeStaleTemporaryFiles() {
    // Every writer holds the lock from its temporary file to the rename, so a
    // temporary file seen under the lock was left by a process that died. (The
    // temporary file of a linked dictionary lies beside the link's target and
    // is not looked for.)
    const auto prefix = "." + fileName_ + ".tmp.";
    std::error_code ec;
    std::filesystem::directory_iterator entries(directoryURL_, ec);
    if (ec) {
        // A folder that is not there holds nothing to clear.
        if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            platform::log(LogLevel::warning,
                          "Cannot look for stale temporary files in " + directoryURL_.string() + ": " + ec.message());
        return;
    }
    // The increment that takes an error code does not throw; on failure the iterator becomes the
    // end iterator and the loop stops, which is why ec is looked at once more after it.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const auto& path = entries->path();
        if (path.filename().string().rfind(prefix, 0) != 0) continue;
        std::error_code removeError;
        // remove also returns false when the file is already gone. Only a real error code is worth
        // a warning.
        if (!std::filesystem::remove(path, removeError) && removeError)
            platform::log(LogLevel::warning,
                          "Cannot remove the stale temporary file " + path.string() + ": " + removeError.message());
    }
    if (ec)
        platform::log(LogLevel::warning,
                      "Cannot look for stale temporary files in " + directoryURL_.string() + ": " + ec.message());
}

DictionaryStore::LegacySources DictionaryStore::defaultLegacyDefaults(const platform::EnvironmentMap& environment,
                                                                      const std::string& standardDomain) {
    auto skip = environment.find("SAYLOOM_SKIP_LEGACY_MIGRATION");
    // Only the exact value "1" turns migration off. With no sources, a missing file starts an
    // empty dictionary.
    if (skip != environment.end() && skip->second == "1") return {};
    const auto paths = platform::Paths::from(environment);
    // The order matters: migration keeps the first of two rules with the same match, so the older
    // identifier's settings win over the standard domain's.
    return {std::make_shared<platform::UserDefaults>(legacyBundleIdentifier, paths),
            std::make_shared<platform::UserDefaults>(standardDomain, paths)};
}

// Builds a document from the sources in their order and writes nothing, neither to the sources nor
// to the dictionary. The flag tells whether anything was found, whatever was kept of it.
std::pair<DictionaryDocument, bool> DictionaryStore::migrateFromLegacyDefaults(const LegacySources& sources) const {
    // One moment for the whole import, given to the rules that carry no date of their own.
    const Date now = Date::now();
    DictionaryDocument document;
    // Keys seen so far, shared by all sources, so a rule in the second source can be a duplicate
    // of one in the first.
    std::vector<std::string> seen;
    bool found = false;
    auto decoder = DictionaryDocument::makeJSONDecoder();
    for (const auto& source : sources) {
        if (auto bytes = source->data("textReplacements")) {
            // Filled only when both parsing and decoding succeed. If not, this source's rules are
            // passed over, but its vocabulary is still read below.
            std::optional<std::vector<Replacement>> rules;
            try {
                rules = replacementsFromJson(decoder.parse(*bytes), decoder);
            } catch (const DecodingError&) {
                // An old value that does not read is skipped whole.
                platform::log(LogLevel::warning, "The older replacement rules in " + source->filePath().string() +
                                                     " do not decode; skipped");
            }
            if (rules) {
                found = true;
                for (auto& rule : *rules) {
                    if (trimmed(rule.match).empty()) continue;
                    auto key = matchKey(rule.match);
                    // The first one wins: after "Foo", a later "foo " is dropped even if its
                    // replacement differs. A disabled rule takes its key as well.
                    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
                    seen.push_back(key);
                    // Every imported rule gets this source mark, even one that had a source
                    // before. From an existing provenance only the reason, the date and the
                    // approver are carried over, with "user" where no approver was recorded.
                    RuleProvenance provenance{"migrated:v1", std::nullopt, now, std::string("user")};
                    if (rule.provenance) {
                        provenance.reason = rule.provenance->reason;
                        provenance.addedAt = rule.provenance->addedAt;
                        provenance.approvedBy = rule.provenance->approvedBy.value_or("user");
                    }
                    rule.provenance = provenance;
                    document.replacements.push_back(std::move(rule));
                }
            }
        }
        std::vector<std::string> terms;
        // The setting may be one text or a list. The text is tried first, and when there is one
        // the list is not looked at, even if the text yields no keywords.
        if (auto text = source->string(PersonalVocabulary::defaultsKey)) {
            terms = PersonalVocabulary::keywords(*text);
        } else if (auto list = source->stringArray(PersonalVocabulary::defaultsKey)) {
            terms = *list;
        }
        if (!terms.empty()) {
            found = true;
            for (const auto& term : terms) appendUniqueVocabularyTerm(term, document.vocabulary);
        }
    }
    return {document, found};
}

// ---- reading -----------------------------------------------------------------

void DictionaryStore::setOnChange(std::function<void(const DictionaryDocument&)> callback) {
    // A mutex apart from lock_, so setting the callback does not wait for a change that holds
    // lock_ during its disk work.
    std::lock_guard guard(onChangeMutex_);
    onChange_ = std::move(callback);
}

bool DictionaryStore::didMigrateFromV1() const {
    std::lock_guard guard(lock_);
    return didMigrateFromV1_;
}

int DictionaryStore::migratedRulesCount() const {
    std::lock_guard guard(lock_);
    return migratedRulesCount_;
}

// Set only by the first load. A later failure throws or is logged and leaves this value alone; a
// successful change or adopting new file content clears it.
std::optional<std::string> DictionaryStore::lastLoadError() const {
    std::lock_guard guard(lock_);
    return lastLoadError_;
}

// Hands out a copy made under the lock: a consistent snapshot that does not follow later changes.
DictionaryDocument DictionaryStore::document() const {
    std::lock_guard guard(lock_);
    return document_;
}

DictionaryStore::Counts DictionaryStore::counts() const {
    std::lock_guard guard(lock_);
    return document_.counts();
}

// A change keeps lock_ while it waits for the file lock and writes, which can take as long as the
// lock timeout. This is for callers that must not block; no value means "busy", not "empty".
std::optional<DictionaryStore::Counts> DictionaryStore::countsWithoutWaiting() const {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return document_.counts();
}

std::vector<std::string> DictionaryStore::vocabulary() const {
    std::lock_guard guard(lock_);
    return document_.vocabulary;
}

std::vector<Replacement> DictionaryStore::replacements() const {
    std::lock_guard guard(lock_);
    return document_.replacements;
}

std::vector<Replacement> DictionaryStore::activeReplacements() const {
    std::lock_guard guard(lock_);
    return document_.activeReplacements();
}

std::vector<PendingSuggestion> DictionaryStore::pendingSuggestions() const {
    std::lock_guard guard(lock_);
    return document_.pendingSuggestions;
}

// Reading and decoding happen before lock_ is taken, so other readers are not held up, and any
// failure throws while the memory is still as it was. A missing file is a failure here too. The
// decoded document is returned even when nothing differed.
DictionaryDocument DictionaryStore::reload() {
    auto file = readFile(fileURL_);
    if (file.state != FileState::readable)
        throw DictionaryStoreError::invalidDictionaryFile(fileURL_.string() + ": " + file.error);
    DictionaryDocument decoded;
    try {
        decoded = DictionaryDocument::decode(file.bytes);
    } catch (const DecodingError& e) {
        throw DictionaryStoreError::invalidDictionaryFile(e.what());
    }
    bool differed = false;
    {
        std::lock_guard guard(lock_);
        // Both the content and the bytes are compared. The same rules with other spacing update
        // the remembered bytes but leave differed false, so observers are not told. Unset
        // remembered bytes never equal the file's.
        if (!(decoded == document_ && lastDiskBytes_ == file.bytes)) {
            differed = !(decoded == document_);
            document_ = decoded;
            lastDiskBytes_ = std::move(file.bytes);
            lastLoadError_.reset();
        }
    }
    if (differed) notifyObservers(decoded);
    return decoded;
}

// ---- the mutation frame --------------------------------------------------------

void DictionaryStore::rereadForChange(const std::unique_lock<std::recursive_mutex>& lock,
                                      const platform::FileLock& fileLock) {
    // Brings the memory up to the file, so that the coming change builds on what other processes
    // wrote instead of undoing it. Needs both locks: lock_ for the fields, and the file lock so
    // that no other store writes between this read and the change's own write.
    SAYLOOM_ASSERT_HOLDS(lock, lock_);
#ifdef SAYLOOM_THREAD_CHECKS
    if (!fileLock.isHeld()) platform::threadCheckFailed("the file lock is not held", std::source_location::current());
#else
    (void)lock;
    (void)fileLock;
#endif
    auto file = readFile(fileURL_);
    if (file.state == FileState::missing) return;  // the change's write creates it
    // The user's file is never replaced by what this store happens to hold when
    // the file itself cannot be read: they repair it first.
    auto refuse = [&](const std::string& why) {
        throw DictionaryStoreError::invalidDictionaryFile(fileURL_.string() + " is not a valid dictionary file (" +
                                                          why + "); repair or remove it, then try again.");
    };
    if (file.state == FileState::unreadable) refuse(file.error);
    // The usual quick way out: nobody else wrote since the last read or write, so decoding is
    // spared.
    if (lastDiskBytes_ && *lastDiskBytes_ == file.bytes) return;
    try {
        // A throw here leaves document and remembered bytes as they were, and the refusal ends the
        // change before anything is written.
        document_ = DictionaryDocument::decode(file.bytes);
        lastDiskBytes_ = std::move(file.bytes);
    } catch (const DecodingError& e) {
        refuse(e.what());
    }
}

// The one way to change the dictionary. The change works on a copy, so an exception from it or
// from the write leaves the document without the change, releases both locks and tells no
// observer. Only an exception stops the write: a change that returns normally is written and
// announced even if it altered nothing.
template <typename Result>
Result DictionaryStore::mutateAndPersist(const std::function<Result(DictionaryDocument&)>& change) {
    DictionaryDocument changed;
    // An optional, so that Result needs no default constructor.
    std::optional<Result> result;
    {
        // lock_ first and the file lock second, as in the first load; taking them the other way
        // round elsewhere could deadlock two threads. Readers wait on lock_ for the whole frame,
        // including the wait for the file lock.
        std::unique_lock guard(lock_);
        // The folder first: the lock file lives in it.
        createDirectory();
        auto fileLock = lockFile(lockTimeout_);
        if (!fileLock.isHeld()) throw DictionaryStoreError::lockFailed(*fileLock.error());
        rereadForChange(guard, fileLock);
        // Copied after the re-read, since an earlier copy would lack what other processes added.
        changed = document_;
        result = change(changed);
        auto bytes = writeAtomically(changed);
        document_ = changed;
        // The exact bytes on disk, by which the watcher recognises the event this write causes and
        // does not reload.
        lastDiskBytes_ = std::move(bytes);
        lastLoadError_.reset();
    }
    // Called with lock_ released, so an observer may wait for another thread that uses the store
    // without a deadlock.
    notifyObservers(changed);
    return std::move(*result);
}

// An optional cannot hold void, so this form runs the same frame with a dummy result.
void DictionaryStore::mutateAndPersist(const std::function<void(DictionaryDocument&)>& change) {
    mutateAndPersist<bool>([&](DictionaryDocument& d) {
        change(d);
        return true;
    });
}

// Returns exactly what went to disk, the added line feed included. Callers keep it as the
// remembered bytes; without the line feed the comparison would take each own write for a foreign
// one.
std::string DictionaryStore::writeAtomically(const DictionaryDocument& document) {
    createDirectory();
    std::string bytes = document.encoded();
    // The encoder ends without a line feed, so "{}" is written as "{}" plus one.
    if (bytes.empty() || bytes.back() != '\n') bytes.push_back('\n');
    // A dictionary linked from elsewhere (a dotfiles copy) stays linked, and a
    // mode the user chose (0600) stays.
    const platform::AtomicWriteOptions options{.temporaryName = "." + fileName_ + ".tmp." + Uuid::random().string(),
                                               .mode = 0644,
                                               .followSymbolicLinks = true,
                                               .keepExistingMode = true};
    // A returned error means the write failed. The throw keeps the caller from adopting a document
    // that is not on disk.
    if (auto error = platform::writeFileAtomically(fileURL_, bytes, options))
        throw DictionaryStoreError::atomicWriteFailed(error->description());
    return bytes;
}

// Call it without holding lock_. The callback and documentDidChange run in this order on the
// calling thread; objectWillChange is brought to the main thread.
void DictionaryStore::notifyObservers(const DictionaryDocument& document) {
    std::function<void(const DictionaryDocument&)> callback;
    {
        std::lock_guard guard(onChangeMutex_);
        // Copied out under the mutex and called after it is released, so the callback may itself
        // call setOnChange.
        callback = onChange_;
    }
    if (callback) callback(document);
    documentDidChange.emit(document);
    if (platform::isMainThread()) {
        objectWillChange.emit();
    } else {
        // The weak pointer keeps a queued notice from prolonging the store's life; if the store is
        // gone by then, the notice is dropped.
        platform::MainQueue::shared().async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->objectWillChange.emit();
        });
    }
}

// ---- change operations ---------------------------------------------------------

std::string DictionaryStore::normalizeAgentSource(const std::string& source) {
    // A bare name becomes an agent's: " helper " gives "agent:helper", and a blank gives
    // "agent:unknown". Text with a colon is taken as already qualified and kept, as are the three
    // plain words below, which are compared with case.
    auto t = trimmed(source);
    if (t.empty()) return "agent:unknown";
    if (t.find(':') != std::string::npos) return t;
    if (t == "manual" || t == "user" || t == "history") return t;
    return "agent:" + t;
}

// Returns true only when the term was added. It is stored trimmed but in its own case, while the
// comparison ignores case and the way accents are encoded: with "Café" in the list, " CAFÉ" is
// refused.
bool DictionaryStore::appendUniqueVocabularyTerm(const std::string& term, std::vector<std::string>& vocabulary) {
    auto t = trimmed(term);
    if (t.empty()) return false;
    auto key = uni::lowercased(t);
    for (const auto& existing : vocabulary)
        if (sameText(uni::lowercased(existing), key)) return false;
    vocabulary.push_back(t);
    return true;
}

// Turns a suggestion into a rule. If a rule with the same key exists, the first such one is
// overwritten in place and switched on, keeping its id, position and spelling of the match;
// otherwise a new rule with a new id is appended. Removing the suggestion from the queue is the
// caller's part.
Replacement DictionaryStore::promoteSuggestion(const PendingSuggestion& suggestion, DictionaryDocument& document,
                                               const std::string& approvedBy, Date now) {
    RuleProvenance provenance{suggestion.source, suggestion.reason, now, approvedBy};
    auto key = matchKey(suggestion.match);
    Replacement* rule = nullptr;
    for (auto& existing : document.replacements) {
        if (matchKey(existing.match) == key) {
            rule = &existing;
            break;
        }
    }
    if (rule) {
        rule->replacement = suggestion.replacement;
        rule->preserveCase = suggestion.preserveCase;
        rule->isEnabled = true;
        rule->provenance = provenance;
    } else {
        document.replacements.push_back(Replacement{Uuid::random(), suggestion.match, suggestion.replacement,
                                                    suggestion.preserveCase, true, provenance});
        // Taken after the append, which may have moved the whole vector to other memory.
        rule = &document.replacements.back();
    }
    Replacement result = *rule;
    // The replacement also becomes a vocabulary term, in both cases; one already listed is left
    // alone.
    appendUniqueVocabularyTerm(suggestion.replacement, document.vocabulary);
    return result;
}

ProposalOutcome DictionaryStore::proposeReplacement(const std::string& match, const std::string& replacement,
                                                    const ProposalOptions& options) {
    // Both are shown on the user's terminal later: an escape sequence in them
    // could hide or fake what follows.
    if (auto error = RuleSanitizer::validateProposalAnnotation(options.source, "source"))
        throw DictionaryStoreError::sanitizationFailed(*error);
    // Source and reason are checked before the frame, so a refused proposal takes no lock and
    // writes nothing.
    if (options.reason)
        if (auto error = RuleSanitizer::validateProposalAnnotation(*options.reason, "reason"))
            throw DictionaryStoreError::sanitizationFailed(*error);
    auto normalizedSource = normalizeAgentSource(options.source);
    const bool preserveCase = options.preserveCase;
    // A reason of nothing but white space is stored as no reason.
    std::optional<std::string> trimmedReason;
    if (options.reason) {
        auto r = trimmed(*options.reason);
        if (!r.empty()) trimmedReason = r;
    }
    return mutateAndPersist<ProposalOutcome>([&](DictionaryDocument& document) {
        // Checked inside the frame because the verdict depends on the existing rules and
        // suggestions, which are up to date only after the re-read. A refusal throws and so leaves
        // the file unwritten.
        auto checked = RuleSanitizer::validate(match, replacement, document.replacements, document.pendingSuggestions);
        if (auto* error = checked.error()) throw DictionaryStoreError::sanitizationFailed(*error);
        const auto& rule = *checked.value();
        auto id = Uuid::random();
        auto now = Date::now();
        // An applied proposal is active at once, and its approver reads "auto-apply" to show that
        // nobody was asked. A queued one leaves rules and vocabulary alone until it is approved.
        if (options.policy == AgentProposalPolicy::autoApply) {
            Replacement added{id,
                              rule.match,
                              rule.replacement,
                              preserveCase,
                              true,
                              RuleProvenance{normalizedSource, trimmedReason, now, std::string("auto-apply")}};
            document.replacements.push_back(added);
            appendUniqueVocabularyTerm(rule.replacement, document.vocabulary);
            return ProposalOutcome{added};
        }
        // The id in the returned suggestion is the one that approveSuggestion and
        // dismissSuggestion look for.
        PendingSuggestion queued{id, rule.match, rule.replacement, preserveCase, normalizedSource, trimmedReason, now};
        document.pendingSuggestions.push_back(queued);
        return ProposalOutcome{queued};
    });
}

// Leaving the queue and becoming a rule are one write, so the file does not show the suggestion in
// both places or in neither. An id that another process has already dealt with is not found after
// the re-read and throws.
Replacement DictionaryStore::approveSuggestion(const Uuid& id, const std::string& approvedBy) {
    return mutateAndPersist<Replacement>([&](DictionaryDocument& document) {
        auto& queue = document.pendingSuggestions;
        auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& s) { return s.id == id; });
        if (it == queue.end()) throw DictionaryStoreError::suggestionNotFound(id);
        // Copied before the erase, which invalidates the iterator.
        auto suggestion = *it;
        queue.erase(it);
        return promoteSuggestion(suggestion, document, approvedBy, Date::now());
    });
}

// Approves the queue in order with one write and one date. Should two suggestions share a key,
// "foo" to "A" and then "Foo" to "B", a single rule "foo" to "B" results, yet the returned list
// has an entry for each. An empty queue gives an empty list, not an error.
std::vector<Replacement> DictionaryStore::approveAllSuggestions(const std::string& approvedBy) {
    return mutateAndPersist<std::vector<Replacement>>([&](DictionaryDocument& document) {
        auto queue = std::move(document.pendingSuggestions);
        document.pendingSuggestions.clear();
        auto now = Date::now();
        std::vector<Replacement> rules;
        for (const auto& suggestion : queue) rules.push_back(promoteSuggestion(suggestion, document, approvedBy, now));
        return rules;
    });
}

void DictionaryStore::dismissSuggestion(const Uuid& id) {
    mutateAndPersist([&](DictionaryDocument& document) {
        auto& queue = document.pendingSuggestions;
        auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& s) { return s.id == id; });
        if (it == queue.end()) throw DictionaryStoreError::suggestionNotFound(id);
        queue.erase(it);
    });
}

// Unlike dismissing by id, this is no error when the queue is already empty.
void DictionaryStore::dismissAllSuggestions() {
    mutateAndPersist([](DictionaryDocument& document) { document.pendingSuggestions.clear(); });
}

// Options for adding a rule again with its settings and origin kept. A rule without provenance
// counts as "manual", and a missing approver becomes "user". The date is not carried along, since
// addManualReplacement stamps the current one, and the vocabulary is left as it is.
ManualReplacementOptions manualReplacementOptionsKeeping(const Replacement& rule) {
    const auto& provenance = rule.provenance;
    return {
        .preserveCase = rule.preserveCase,
        .isEnabled = rule.isEnabled,
        .source = provenance ? provenance->source : "manual",
        .reason = provenance ? provenance->reason : std::nullopt,
        .approvedBy =
            provenance && provenance->approvedBy ? provenance->approvedBy : std::optional<std::string>("user"),
        .addToVocabulary = false,
    };
}

// The match is trimmed, but the replacement is stored as given, outer spaces included; only its
// vocabulary entry is trimmed. Existing rules are not compared, so the new one is appended even
// beside a rule with the same match.
Replacement DictionaryStore::addManualReplacement(const std::string& match, const std::string& replacement,
                                                  const ManualReplacementOptions& options) {
    auto trimmedMatch = trimmed(match);
    if (trimmedMatch.empty()) throw DictionaryStoreError::emptyMatch();
    return mutateAndPersist<Replacement>([&](DictionaryDocument& document) {
        Replacement rule{
            Uuid::random(),    trimmedMatch,
            replacement,       options.preserveCase,
            options.isEnabled, RuleProvenance{options.source, options.reason, Date::now(), options.approvedBy}};
        document.replacements.push_back(rule);
        if (options.addToVocabulary) appendUniqueVocabularyTerm(trimmed(replacement), document.vocabulary);
        return rule;
    });
}

// Found by id and overwritten whole, provenance and enabled flag included, so pass a complete
// rule. Its place in the list stays the same.
void DictionaryStore::updateReplacement(const Replacement& replacement) {
    mutateAndPersist([&](DictionaryDocument& document) {
        auto& rules = document.replacements;
        auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == replacement.id; });
        if (it == rules.end()) throw DictionaryStoreError::replacementNotFound(replacement.id.string());
        *it = replacement;
    });
}

Replacement DictionaryStore::removeReplacement(const Uuid& id) {
    return mutateAndPersist<Replacement>([&](DictionaryDocument& document) {
        auto& rules = document.replacements;
        auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
        if (it == rules.end()) throw DictionaryStoreError::replacementNotFound(id.string());
        auto removed = *it;
        rules.erase(it);
        return removed;
    });
}

// Removes every rule with the same key, so "foo" takes "Foo" and " FOO " with it. A blank text is
// refused before any lock is taken.
std::vector<Replacement> DictionaryStore::removeReplacements(const std::string& matching) {
    if (trimmed(matching).empty()) throw DictionaryStoreError::emptyMatch();
    auto key = matchKey(matching);
    return mutateAndPersist<std::vector<Replacement>>([&](DictionaryDocument& document) {
        std::vector<Replacement> removed, kept;
        // The condition picks the vector that gets the rule, so both lists keep the document's
        // order.
        for (auto& rule : document.replacements) (matchKey(rule.match) == key ? removed : kept).push_back(rule);
        // Quotes the caller's own text, not the lowercased key.
        if (removed.empty()) throw DictionaryStoreError::replacementNotFound(matching);
        document.replacements = std::move(kept);
        return removed;
    });
}

std::vector<std::string> DictionaryStore::addVocabularyTerms(const std::vector<std::string>& terms) {
    // All terms are checked before the frame starts, so one bad term refuses the whole batch and
    // none is added.
    std::vector<std::string> checked;
    for (const auto& term : terms) {
        auto result = RuleSanitizer::sanitizeVocabularyTerm(term);
        if (auto* error = result.error()) throw DictionaryStoreError::sanitizationFailed(*error);
        checked.push_back(*result.value());
    }
    return mutateAndPersist<std::vector<std::string>>([&](DictionaryDocument& document) {
        std::vector<std::string> added;
        // Only terms that were really new are reported; one already listed, or given twice in the
        // batch, is left out of the result.
        for (const auto& term : checked)
            if (appendUniqueVocabularyTerm(term, document.vocabulary)) added.push_back(term);
        return added;
    });
}

bool DictionaryStore::removeVocabularyTerm(const std::string& term) {
    auto t = trimmed(term);
    if (t.empty()) return false;
    return mutateAndPersist<bool>([&](DictionaryDocument& document) {
        auto& list = document.vocabulary;
        // The exact spelling goes first, and only if it is absent does the search ignore case.
        // With "Polish" and "polish" listed, removing "polish" takes the second; with "Polish"
        // alone, it takes that one.
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return sameText(v, t); });
        if (it == list.end()) {
            auto key = uni::lowercased(t);
            it = std::find_if(list.begin(), list.end(),
                              [&](const auto& v) { return sameText(uni::lowercased(v), key); });
        }
        if (it == list.end()) return false;
        list.erase(it);
        return true;
    });
}

// Replaces the whole list. The new one is built from empty, so blanks and repeats among the terms
// fall out, the first spelling stays, and an empty input clears the vocabulary.
void DictionaryStore::setVocabulary(const std::vector<std::string>& terms) {
    mutateAndPersist([&](DictionaryDocument& document) {
        std::vector<std::string> list;
        for (const auto& term : terms) appendUniqueVocabularyTerm(term, list);
        document.vocabulary = std::move(list);
    });
}

// ---- the folder watcher ----------------------------------------------------------

void DictionaryStore::startDirectoryWatcher() {
    // Only a watching store needs the queue's thread; the tool's stores, made
    // once per command, never pay for it.
    watcherQueue_ = std::make_unique<platform::DispatchQueue>(std::string(platform::UserDefaults::applicationDomain) +
                                                              ".dictionary-watcher");
    // Starting on the queue keeps the watcher's fields to that one queue, where events, reloads
    // and stopping also run, so they need no mutex. The wait means watching_ is settled when
    // create returns.
    watcherQueue_->sync([this] {
        SAYLOOM_ASSERT_ON(*watcherQueue_);
        // The folder is watched because a write puts a new file under the name, and a watch on the
        // file would stay with the old one. The weak pointer lets the store be destroyed while
        // watched.
        directorySource_ = platform::DirectoryWatcher::start(directoryURL_, *watcherQueue_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->scheduleDebouncedReload();
        });
        watching_ = directorySource_ != nullptr;
        if (!watching_)
            platform::log(LogLevel::warning, "Cannot watch " + directoryURL_.string() +
                                                 "; changes by other programs show at this store's next change");
    });
}

void DictionaryStore::scheduleDebouncedReload() {
    SAYLOOM_ASSERT_ON(*watcherQueue_);
    if (!watching_) return;  // an event that was on its way when the watcher stopped
    // Each event starts the wait again. With a 50 ms interval, events at 0, 10 and 20 ms lead to
    // one reload at 70 ms.
    pendingReload_.cancel();
    pendingReload_ =
        platform::Scheduler::system().schedule(reloadDebounceInterval_, *watcherQueue_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->reloadFromWatcherIfChanged();
        });
}

// Takes over what other programs wrote. It works in stages so that lock_ is not held while
// decoding: read, compare with the remembered bytes, decode, then compare again under the lock
// before adopting.
void DictionaryStore::reloadFromWatcherIfChanged() {
    SAYLOOM_ASSERT_ON(*watcherQueue_);
    if (!watching_) return;
    // Whatever is skipped here is looked at again at the next event; the rules
    // in memory stay as they are meanwhile.
    auto file = readFile(fileURL_);
    if (file.state == FileState::missing) {
        platform::log(LogLevel::info, fileURL_.string() + " is gone; keeping the rules in memory");
        return;
    }
    if (file.state == FileState::unreadable) {
        platform::log(LogLevel::warning,
                      "Cannot read " + fileURL_.string() + " (" + file.error + "); keeping the rules in memory");
        return;
    }
    // Looked at before decoding, so a file just emptied by its writer gives an information line
    // rather than a decoding warning.
    if (file.bytes.empty()) {
        platform::log(LogLevel::info,
                      fileURL_.string() + " is empty, perhaps being written; keeping the rules in memory");
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (lastDiskBytes_ == file.bytes) return;  // our own write, or the same content again
    }
    DictionaryDocument decoded;
    try {
        decoded = DictionaryDocument::decode(file.bytes);
    } catch (const DecodingError&) {
        // Half written or mistyped; the decoder's text may quote the file, so the line names only the file.
        platform::log(LogLevel::warning,
                      fileURL_.string() + " does not decode as a dictionary; keeping the rules in memory");
        return;
    }
    bool differed = false;
    {
        std::lock_guard guard(lock_);
        if (lastDiskBytes_ == file.bytes) return;  // a change of ours wrote exactly these bytes meanwhile
        // A change of ours (or another program's) may have replaced the file since
        // it was read; adopting the older bytes would undo it until the next event.
        auto current = readFile(fileURL_);
        // lock_ keeps this store's own changes out from here on. Another process may still write
        // after this second read, but that raises an event of its own.
        if (current.state != FileState::readable || current.bytes != file.bytes) return;
        // Must come before the assignment below, after which the two would be equal.
        differed = !(decoded == document_);
        lastDiskBytes_ = std::move(file.bytes);
        document_ = decoded;
        lastLoadError_.reset();
    }
    if (differed) notifyObservers(decoded);
}

// Without a queue the watcher was never started and there is nothing to stop. Otherwise the work
// runs on the queue and is waited for, so it does not overlap a reload in progress there.
void DictionaryStore::stopWatching() {
    if (!watcherQueue_) return;
    watcherQueue_->sync([this] {
        SAYLOOM_ASSERT_ON(*watcherQueue_);
        // Cleared first: an event or reload that still arrives on the queue sees it and returns.
        watching_ = false;
        pendingReload_.cancel();
        pendingReload_ = {};
        if (directorySource_) directorySource_->stop();
        directorySource_.reset();
    });
}

}  // namespace sayloom
