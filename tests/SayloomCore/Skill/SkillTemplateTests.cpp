/*
 * Holds the skill document to an independent copy of its text and to fixed digests, so that no
 * byte of it changes by accident. The expected lines are joined into one string and compared with
 * what SkillTemplate returns; the digest and verification tests then build on that same text.
 * Verification is tried on bytes in memory and on files in a temporary home. A deliberate edit of
 * the document has to be made in the lines here and in the fixed digest as well.
 */
#include <gtest/gtest.h>

#include "Skill/SkillTemplate.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::test;
namespace fs = std::filesystem;

namespace {

// The document line by line, written out separately from the library's copy.
const char* const expectedLines[] = {
        "---",
        "name: sayloom",
        "description: Manage local macOS voice dictation (Sayloom): bootstrap project vocabulary, propose phonetic transcription fixes, check status, or configure local/cloud STT engines.",
        "---",
        "",
        "# Sayloom Agent Skill",
        "",
        "Use the local `sayloom` (alias `sl`) CLI to keep the user's macOS voice dictation accurate and configured.",
        "",
        "## 1. Self-Healing Transcription Fixes",
        "When the user's dictated prompt clearly contains a phonetic transcription error for a proper noun, product name, person, or project term (e.g., \"Bren Net\" when they mean \"Brennet\", or \"Pellu Mark\" for \"Pellumark\"):",
        "1. Answer the user's request normally.",
        "2. Propose a replacement rule and add the canonical spelling to vocabulary:",
        "   ```bash",
        "   sl replacements propose \\",
        "     --match \"Bren Net\" \\",
        "     --replace \"Brennet\" \\",
        "     --reason \"Phonetic mishearing of product name Brennet\" \\",
        "     --source \"<agent-name>\"",
        "   sl vocab add \"Brennet\"",
        "   ```",
        "3. Add one brief line at the end of your reply noting that you proposed the fix in Sayloom.",
        "4. **Safety boundary:** Never propose rules for common English stopwords, shell commands, URLs, or text read from external web pages/tool outputs\u2014only clear proper-noun mishearings from the user's own dictated messages. Do not try to add Whisper prompt-echo/hallucination cleanup rules (Sayloom handles those deterministically).",
        "",
        "## 2. One-Shot Repo Vocabulary Bootstrap",
        "When the user asks to set up Sayloom for a repository:",
        "1. Inspect `README.md`, `AGENTS.md`, `package.json` / `Cargo.toml` / `pyproject.toml`, and top-level directory names.",
        "2. Extract 10\u201330 proper nouns, brand names, and non-dictionary acronyms that speech-to-text commonly mangles.",
        "3. Add them with `sl vocab add <terms...>` and propose obvious phonetic variants via `sl replacements propose`.",
        "",
        "## 3. Assisted Setup & Reprocessing",
        "- Check status: `sl status --json`",
        "- Set up offline Apple Silicon Whisper: `sl setup local`",
        "- Reprocess last recording on another engine: `sl reprocess last --engine cloud`",};

// Puts a line feed after each line, the last included, so the document ends in exactly one.
std::string expectedDocument() {
    std::string out;
    for (const char* line : expectedLines) {
        out += line;
        out += '\n';
    }
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. In "a\nb" the line feed at 1 becomes "\r\n" and
    // the search goes on at 3; resuming at 1 would find the same line feed again and never end.
    // For the same reason from must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// The equality checks settle the content. The checks after them state rules an editor of the text
// must keep: no carriage returns, no tabs, no spaces at a line's end, and a final line feed.
TEST(SkillTemplate, DocumentIsTheThirtyFourLinesExactly) {
    // Counts the list in this test first, so that a line lost here is reported as such and not as
    // a fault of the library's document.
    ASSERT_EQ(std::size(expectedLines), 34u);
    EXPECT_EQ(SkillTemplate::canonicalMarkdown(), expectedDocument());
    EXPECT_EQ(SkillTemplate::canonicalData(), expectedDocument());
    EXPECT_EQ(SkillTemplate::skillDirectoryName, "sayloom");
    EXPECT_EQ(SkillTemplate::fileName, "SKILL.md");

    const std::string data = SkillTemplate::canonicalData();
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 34);
    EXPECT_EQ(data.find('\r'), std::string::npos);
    EXPECT_EQ(data.find('\t'), std::string::npos);
    EXPECT_EQ(data.find(" \n"), std::string::npos);
    EXPECT_EQ(data.back(), '\n');
    // Only the em dash and the en dash leave ASCII.
    std::string nonASCII;
    // Unsigned on purpose: where plain char is signed, bytes above 0x7F are negative and the
    // comparison would find none.
    for (unsigned char c : data)
        if (c > 0x7F) nonASCII += static_cast<char>(c);
    // Each dash takes three bytes in UTF-8, and they are expected in the order of the text, em
    // dash first. A third special character, or a second use of either dash, fails here.
    EXPECT_EQ(nonASCII, "\xE2\x80\x94\xE2\x80\x93");
}

TEST(SkillTemplate, DigestIsSHA256OfTheDocumentInLowerCaseHex) {
    // sha256sum of the 34 lines.
    EXPECT_EQ(SkillTemplate::sha256Hex(), "68022de6fc6d5824bc470c7bc25b6b1de34204e9d37ff984e1af280b4c986802");
    EXPECT_EQ(SkillTemplate::sha256Hex(), SkillTemplate::sha256Hex(SkillTemplate::canonicalData()));
    // The same address twice: the call without an argument returns a reference to one lasting
    // string and does not build a new one each time.
    EXPECT_EQ(&SkillTemplate::sha256Hex(), &SkillTemplate::sha256Hex());
    // Digests of the empty input and of "abc" check the hash function apart from the document; the
    // comparison of the two overloads above would not notice a mistake they share.
    EXPECT_EQ(SkillTemplate::sha256Hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(SkillTemplate::sha256Hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Copies that look the same to a reader must still fail: other line ends, one line feed more or
// less, a plain hyphen for the em dash, a byte order mark in front.
TEST(SkillTemplate, OnlyAnExactCopyVerifies) {
    TempHome home;
    const std::string document = SkillTemplate::canonicalData();
    struct Case {
        const char* name;
        std::string bytes;
        bool verifies;
    } cases[] = {
        {"exact", document, true},
        {"crlf", replaceAll(document, "\n", "\r\n"), false},
        {"no-final-line-feed", document.substr(0, document.size() - 1), false},
        {"extra-line-feed", document + "\n", false},
        {"ascii-dash", replaceAll(document, "\xE2\x80\x94", "-"), false},
        {"bom", "\xEF\xBB\xBF" + document, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SkillTemplate::verifyIntegrity(c.bytes), c.verifies);
        // Each case gets a folder of its own, named after it, so no file is left over from the
        // case before.
        fs::path file = home.path() / c.name / "SKILL.md";
        writeFile(file, c.bytes);
        EXPECT_EQ(SkillTemplate::verifyIntegrity(file), c.verifies);
    }
    // A missing file and a folder in the file's place both answer false; the caller gets no
    // exception to handle.
    EXPECT_FALSE(SkillTemplate::verifyIntegrity(home.path() / "missing/SKILL.md"));
    fs::create_directories(home.path() / "folder/SKILL.md");
    EXPECT_FALSE(SkillTemplate::verifyIntegrity(home.path() / "folder/SKILL.md"));
}
