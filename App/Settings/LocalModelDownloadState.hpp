#pragma once

#include <string>
#include <variant>

namespace sayloom {

/// The state of the local model as the settings window shows it; held in
/// memory only. Two states are equal when they are the same case with equal
/// payloads (a progress that is not a number equals nothing).
struct LocalModelDownloadState {
    struct Downloading {
        double progress = 0;  // fraction done
        std::string message;
        friend bool operator==(const Downloading&, const Downloading&) = default;
    };
    struct Ready {
        std::string modelName;
        bool autoDetected = false;  // found on disk rather than downloaded
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Failed {
        std::string error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct NotInstalled {
        friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
    };

    std::variant<Downloading, Ready, Failed, NotInstalled> value = NotInstalled{};

    static LocalModelDownloadState downloading(double progress, std::string message) {
        return {Downloading{progress, std::move(message)}};
    }
    static LocalModelDownloadState ready(std::string modelName, bool autoDetected) {
        return {Ready{std::move(modelName), autoDetected}};
    }
    static LocalModelDownloadState failed(std::string error) { return {Failed{std::move(error)}}; }
    static LocalModelDownloadState notInstalled() { return {NotInstalled{}}; }

    friend bool operator==(const LocalModelDownloadState&, const LocalModelDownloadState&) = default;
};

}  // namespace sayloom
