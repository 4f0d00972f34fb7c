/*
 * Turns each secret into a list of search strings once, in the constructor, then looks for those
 * strings wherever a test points it. Folder scans hand each regular file to the file scan, which
 * reads it whole and passes the text on to the text scan, so the matching happens in one place.
 * The two member lists run in parallel: entry i of the search strings belongs to secret i.
 * Failures to read or list come back as findings with an empty secret, so an empty result also
 * means that the reading worked.
 */
#include "SecretCanary.hpp"

#include <fstream>
#include <random>
#include <sstream>

namespace sayloom::test {

namespace {

// Encodes full groups of three bytes and drops the remainder, without padding: 10 bytes give 12
// characters and the last byte is left out.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    return out;  // whole groups only: the tail depends on what follows
}

}  // namespace

// The generator is seeded once and shared by later calls. A prefix already as long as `length` or
// longer comes back unchanged, not cut.
std::string SecretCanary::make(std::string_view prefix, std::size_t length) {
    static constexpr std::string_view characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, characters.size() - 1);
    std::string secret(prefix);
    while (secret.size() < length) secret += characters[pick(generator)];
    return secret;
}

SecretCanary::SecretCanary(std::vector<std::string> secrets, Options options) : secrets_(std::move(secrets)) {
    for (const auto& secret : secrets_) {
        std::vector<std::string> needles;
        const std::size_t piece =
            options.shortestPiece == 0 ? secret.size() : std::min(options.shortestPiece, secret.size());
        // Overlapping windows, one per start position: a secret of 20 characters with pieces of 12
        // gives 9 needles, from offsets 0 to 8.
        for (std::size_t at = 0; at + piece <= secret.size(); ++at) needles.push_back(secret.substr(at, piece));
        // The secret inside a larger value, at each of base64's three alignments:
        // the groups that hold only the secret's bytes.
        for (std::size_t shift = 0; shift < 3; ++shift) {
            // The zero bytes take the place of whatever precedes the secret in the larger value.
            // They affect the first group alone, which is cut off below.
            const std::string encoded = base64(std::string(shift, '\0') + secret);
            const std::size_t skip = shift == 0 ? 0 : 4;  // the group that holds foreign bytes
            // Needs at least 12 characters, the encoding of 9 secret bytes; a shorter run is not
            // searched for.
            if (encoded.size() > skip + 8) needles.push_back(encoded.substr(skip));
        }
        needles_.push_back(std::move(needles));
    }
}

std::vector<SecretCanary::Finding> SecretCanary::scanText(std::string_view text, std::string_view place) const {
    std::vector<Finding> findings;
    for (std::size_t i = 0; i < secrets_.size(); ++i) {
        for (const auto& needle : needles_[i]) {
            const auto at = text.find(needle);
            // Needles are tried in the order they were built, so a secret present in full is
            // reported by its first piece, not by its whole text.
            if (at == std::string_view::npos) continue;
            findings.push_back({secrets_[i], std::string(place), at, needle});
            break;  // one finding per secret and place is enough
        }
    }
    return findings;
}

std::vector<SecretCanary::Finding> SecretCanary::scanFile(const std::filesystem::path& file) const {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return {{"", file.string() + " (unreadable)", 0, ""}};
    std::ostringstream contents;
    contents << stream.rdbuf();
    return scanText(contents.str(), file.string());
}

std::vector<SecretCanary::Finding> SecretCanary::scanFolder(const std::filesystem::path& folder) const {
    std::vector<Finding> findings;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // The regular-file test follows links, so a link to a file would pass it; the second test
        // keeps links out.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        auto found = scanFile(it->path());
        findings.insert(findings.end(), found.begin(), found.end());
    }
    // A failed step ends the loop with `error` set; what was found before it is kept.
    if (error) findings.push_back({"", folder.string() + " (cannot be listed: " + error.message() + ")", 0, ""});
    return findings;
}

std::string SecretCanary::describe(const std::vector<Finding>& findings) {
    std::string text;
    for (const auto& finding : findings)
        text += finding.place + " at " + std::to_string(finding.offset) + ": \"" + finding.match + "\" of \"" +
                finding.secret + "\"\n";
    return text;
}

}  // namespace sayloom::test
