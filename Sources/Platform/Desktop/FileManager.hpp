#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace sayloom::platform {

/// The desktop's file manager and default applications, reachable without the
/// toolkit's headers. Neither call waits for the file manager to show
/// anything, and neither fails towards the caller: a failure is logged.
/// Main thread only; the toolkit's GUI application object must exist.
class FileManager {
public:
    virtual ~FileManager() = default;

    /// The session's file manager (the session bus of this run).
    static FileManager& shared();
    /// One that asks the file manager on the bus at `busAddress` ("unix:path=…").
    static std::unique_ptr<FileManager> make(const std::string& busAddress);

    /// Shows `item` (a file or a folder) selected in its folder through
    /// `org.freedesktop.FileManager1.ShowItems`; when no such service answers,
    /// opens the folder that holds `item` with `open`.
    virtual void reveal(const std::filesystem::path& item) = 0;
    /// Opens `item` (a folder or a file) with the desktop's default
    /// application for it (xdg-open). The outcome is not awaited.
    virtual void open(const std::filesystem::path& item) = 0;
};

}  // namespace sayloom::platform
