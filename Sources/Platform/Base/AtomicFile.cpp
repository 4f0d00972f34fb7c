#include "Base/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Base/FileDescriptor.hpp"
#include "Base/Uuid.hpp"

namespace sayloom::platform {

std::string AtomicWriteError::description() const {
    const char* prefix = "";
    switch (step) {
        case Step::open: prefix = "open failed: "; break;
        case Step::write: prefix = "write failed: "; break;
        case Step::fsync: prefix = "fsync failed: "; break;
        case Step::rename: prefix = "rename failed: "; break;
    }
    return prefix + systemErrorText(errorNumber);
}

namespace {

// The file a chain of symbolic links ends at (it may not exist yet). A loop is
// left as it is: the open or the rename reports it.
std::filesystem::path linkTarget(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec)) || ec) return current;
        auto next = std::filesystem::read_symlink(current, ec);
        if (ec) return current;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

// Gives the new file the mode (and, where allowed, the owner) of the one it replaces.
void takeExistingMode(int fd, const std::filesystem::path& existing) {
    struct stat old {};
    if (::stat(existing.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
        // Only the superuser may give a file away; a group of ours works for anyone.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    // After the owner: changing it clears the set-id bits.
    (void)::fchmod(fd, old.st_mode & 07777);
}

// Makes the rename itself durable. Not logged when it fails: the application's
// log sink writes its file through here, and the new file is in place either
// way (some file systems cannot flush a folder at all).
void syncFolder(const std::filesystem::path& folder) {
    const auto path = folder.empty() ? std::filesystem::path(".") : folder;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

}  // namespace

std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& requested, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
    const std::filesystem::path target = options.followSymbolicLinks ? linkTarget(requested) : requested;
    std::string name =
        options.temporaryName.empty()
            ? std::string(1, '.').append(target.filename().string()).append(".tmp.").append(Uuid::random().string())
            : options.temporaryName;
    std::filesystem::path temporary = target.parent_path() / name;

    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
    if (!fd) return AtomicWriteError{AtomicWriteError::Step::open, errno};

    auto fail = [&](AtomicWriteError::Step step, int error) {
        fd.reset();
        ::unlink(temporary.c_str());
        return AtomicWriteError{step, error};
    };
    if (options.keepExistingMode) takeExistingMode(fd.get(), target);
    if (int error = writeAllBytes(fd.get(), bytes)) return fail(AtomicWriteError::Step::write, error);
    if (::fsync(fd.get()) != 0) return fail(AtomicWriteError::Step::fsync, errno);
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return AtomicWriteError{AtomicWriteError::Step::rename, error};
    }
    syncFolder(target.parent_path());
    return std::nullopt;
}

}  // namespace sayloom::platform
