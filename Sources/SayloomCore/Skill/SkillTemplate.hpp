#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sayloom {

/// The agent skill document that coding assistants load from their skill
/// folders, and its SHA-256 digest. The text is compiled in; an installed copy
/// is current only when it is byte-for-byte this document. Safe from any thread.
struct SkillTemplate {
    SkillTemplate() = delete;

    /// The folder inside each assistant's skills folder.
    static constexpr std::string_view skillDirectoryName = "sayloom";
    static constexpr std::string_view fileName = "SKILL.md";

    /// The document: 34 lines, each ending with a line feed.
    static std::string_view canonicalMarkdown();
    /// The document's UTF-8 bytes (a fresh copy on each call).
    static std::string canonicalData();

    /// The digest of `canonicalData()` as 64 lower-case hexadecimal digits,
    /// computed once per process.
    static const std::string& sha256Hex();
    /// The SHA-256 digest of the bytes in the same form.
    static std::string sha256Hex(std::string_view bytes);

    /// Whether the bytes are exactly the document.
    static bool verifyIntegrity(std::string_view bytes);
    static bool verifyIntegrity(const std::string& bytes) { return verifyIntegrity(std::string_view(bytes)); }
    /// Whether the file holds exactly the document; false when it cannot be read.
    static bool verifyIntegrity(const std::filesystem::path& file);
};

}  // namespace sayloom
