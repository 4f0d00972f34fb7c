#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sayloom::test {

/// Secrets made for one test, and the search for them where they must never
/// turn up: files (a whole folder, recursively), logs, standard output, error
/// texts. Besides each secret itself it looks for any long enough piece of it
/// (a key cut short or masked at one end still leaks) and for the secret in
/// base64 (the form in which stored data values hide it).
class SecretCanary {
public:
    struct Options {
        /// The shortest piece of a secret that counts as a leak; 0: only the
        /// whole secret.
        std::size_t shortestPiece = 12;
    };

    /// A fresh secret: `prefix` followed by random letters and digits up to
    /// `length` characters, different on every call.
    static std::string make(std::string_view prefix, std::size_t length);

    explicit SecretCanary(std::vector<std::string> secrets, Options options);
    explicit SecretCanary(std::vector<std::string> secrets) : SecretCanary(std::move(secrets), Options{}) {}

    const std::vector<std::string>& secrets() const { return secrets_; }

    struct Finding {
        std::string secret;
        /// Where: the name given for a text, or a file's path.
        std::string place;
        std::size_t offset = 0;
        /// What was found there: the secret, a piece of it, or its base64.
        std::string match;
    };

    std::vector<Finding> scanText(std::string_view text, std::string_view place) const;
    /// An unreadable file counts as a finding (its place says so): what cannot
    /// be read cannot be cleared.
    std::vector<Finding> scanFile(const std::filesystem::path& file) const;
    /// Every regular file under `folder`, without following links out of it.
    std::vector<Finding> scanFolder(const std::filesystem::path& folder) const;

    /// One line per finding, for a test's failure message.
    static std::string describe(const std::vector<Finding>& findings);

private:
    std::vector<std::string> secrets_;
    // Per secret, what to look for: the pieces and the base64 forms.
    std::vector<std::vector<std::string>> needles_;
};

}  // namespace sayloom::test
