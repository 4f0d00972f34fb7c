#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sayloom::text_matching {

// How the core compares texts that a person typed or spoke: letter case does
// not count (full default case folding, no locale: "ß" and "SS" are equal,
// the Turkish dotless "ı" is not "i"), canonically equivalent forms are equal (a precomposed "é"
// and "e" with a combining acute), accents and character widths count ("cafe"
// is not "café", "Ａ" is not "A"), and an occurrence always covers whole
// characters (extended grapheme clusters): "e" is not found in "é" written as
// "e" plus a mark, nor "👍" in "👍🏽". Everything here is pure and callable from
// any thread.

/// The folded form of a text as code points: NFD(casefold(NFD(text))). Two
/// texts compare equal under the rules above exactly when their keys are equal
/// (and both start and end on character boundaries, which whole texts do).
std::u32string foldKey(std::string_view text);

/// True when `needle` occurs in `text` under the rules above: its key equals a
/// stretch of the text's folded form that starts and ends on character
/// boundaries. An empty needle (or one whose key is empty) occurs in every
/// text. Ill-formed UTF-8 in either reads as U+FFFD.
bool contains(std::string_view text, std::string_view needle);

/// A text in plain ASCII seen as its folded form: every byte is a character
/// but for the line feed of CR LF. `f` counts folded code points, which here
/// are the bytes.
struct AsciiView {
    std::string_view text;

    std::size_t size() const { return text.size(); }
    char32_t at(std::size_t f) const {
        const char c = text[f];
        return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    /// Whether a character starts at `f` (true at 0 and at the end).
    bool isBoundary(std::size_t f) const {
        return f == 0 || f >= text.size() || !(text[f - 1] == '\r' && text[f] == '\n');
    }
    /// The byte of `text` where the character starting at `f` starts.
    std::size_t byteAt(std::size_t f) const { return f; }
};

/// Any well-formed UTF-8 text seen as its folded form, with the positions where
/// characters start marked and mapped back to the text's bytes, so that a match
/// found in the folded form covers whole characters and can be cut from the
/// original. Holds views into nothing: the text may go once it is built.
///
/// The arrays are kept per thread and reused by the next view on that thread,
/// since fresh ones for a long transcript cost more in page faults than the
/// search itself; a view built while another one lives on the same thread gets
/// arrays of its own. Not copyable; use it on the thread that built it.
class FoldedView {
public:
    explicit FoldedView(std::string_view text);
    ~FoldedView();
    FoldedView(const FoldedView&) = delete;
    FoldedView& operator=(const FoldedView&) = delete;

    std::size_t size() const { return buffers_->folded.size(); }
    char32_t at(std::size_t f) const { return buffers_->folded[f]; }
    /// Whether a character starts at `f` (true at 0 and at `size()`).
    bool isBoundary(std::size_t f) const { return buffers_->byteAtFold[f] != notABoundary; }
    /// The byte of the text where the character starting at `f` starts
    /// (the text's size at `size()`); only for boundaries.
    std::size_t byteAt(std::size_t f) const { return buffers_->byteAtFold[f]; }
    /// The whole folded form.
    const std::u32string& folded() const { return buffers_->folded; }

private:
    static constexpr std::uint32_t notABoundary = 0xFFFFFFFF;

    struct Buffers {
        std::u32string folded;
        std::vector<std::uint32_t> byteAtFold;
        bool inUse = false;
    };
    static Buffers& threadBuffers();

    std::unique_ptr<Buffers> own_;  // only when the thread's arrays were taken
    Buffers* buffers_;
};

}  // namespace sayloom::text_matching
