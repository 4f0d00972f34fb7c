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

std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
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
    if (int error = writeAllBytes(fd.get(), bytes)) return fail(AtomicWriteError::Step::write, error);
    if (::fsync(fd.get()) != 0) return fail(AtomicWriteError::Step::fsync, errno);
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return AtomicWriteError{AtomicWriteError::Step::rename, error};
    }
    return std::nullopt;
}

}  // namespace sayloom::platform
