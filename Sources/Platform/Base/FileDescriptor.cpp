#include "Base/FileDescriptor.hpp"

#include <unistd.h>

namespace sayloom::platform {

void FileDescriptor::reset(int fd) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace sayloom::platform
