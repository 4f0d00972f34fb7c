#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "Base/FileIO.hpp"

namespace sayloom {

/// The audio file handed to a transcriber could not be read; passed on as it
/// is, not wrapped in the transcriber's own error. The description is the
/// system's text for the failure ("No such file or directory").
class AudioFileReadError : public std::exception {
public:
    AudioFileReadError(std::filesystem::path file, platform::FileReadError error)
        : file_(std::move(file)), error_(error), description_(error.description()) {}

    const std::filesystem::path& file() const { return file_; }
    /// The system's error number; 0 when the entry is no regular file.
    int errorNumber() const { return error_.errorNumber; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::filesystem::path file_;
    platform::FileReadError error_;
    std::string description_;
};

}  // namespace sayloom
