#include "Dictionary/TextMatching.hpp"

#include "Base/Unicode.hpp"

namespace sayloom::text_matching {

namespace uni = platform::unicode;

namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

char32_t asciiFold(char c) { return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// The end of the stretch that needs ICU when it starts at `i`, or `i` when the
// character at `i` is plain ASCII with plain ASCII after it. A stretch holds a
// run of non-ASCII bytes with the ASCII character on each side (a base letter
// before combining marks, a letter after a prepended mark), and neighbouring
// stretches are joined.
std::size_t islandFrom(std::string_view text, std::size_t i) {
    auto nonAscii = [&](std::size_t k) { return k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80; };
    auto asciiLength = [&](std::size_t k) -> std::size_t {  // CR LF is one character
        return k + 1 < text.size() && text[k] == '\r' && text[k + 1] == '\n' ? 2 : 1;
    };
    if (!nonAscii(i) && !nonAscii(i + asciiLength(i))) return i;
    std::size_t end = i;
    bool afterAscii = false;
    while (end < text.size()) {
        if (nonAscii(end)) {
            while (nonAscii(end)) ++end;
            afterAscii = false;
        } else {
            if (afterAscii) return end;  // two ASCII characters in a row: a boundary between them
            end += asciiLength(end);
            afterAscii = true;
        }
    }
    return end;
}

// Whether `key` occurs in `view` starting and ending on character boundaries.
template <typename View>
bool occursOnBoundaries(const View& view, const std::u32string& key) {
    if (key.empty()) return true;
    if (key.size() > view.size()) return false;
    const std::size_t last = view.size() - key.size();
    for (std::size_t start = 0; start <= last; ++start) {
        if (view.at(start) != key[0] || !view.isBoundary(start)) continue;
        std::size_t k = 1;
        while (k < key.size() && view.at(start + k) == key[k]) ++k;
        if (k == key.size() && view.isBoundary(start + k)) return true;
    }
    return false;
}

}  // namespace

std::u32string foldKey(std::string_view text) {
    if (isAscii(text)) {
        std::u32string key;
        key.reserve(text.size());
        for (char c : text) key.push_back(asciiFold(c));
        return key;
    }
    return uni::codePoints(uni::nfd(uni::caseFolded(uni::nfd(text))));
}

bool contains(std::string_view text, std::string_view needle) {
    const std::u32string key = foldKey(needle);  // ill-formed bytes already read as U+FFFD here
    if (isAscii(text)) return occursOnBoundaries(AsciiView{text}, key);
    if (!uni::isValidUTF8(text)) {
        const std::string repaired = uni::toUTF8(uni::toUTF16(text));
        return occursOnBoundaries(FoldedView(repaired), key);
    }
    return occursOnBoundaries(FoldedView(text), key);
}

FoldedView::Buffers& FoldedView::threadBuffers() {
    thread_local Buffers buffers;
    return buffers;
}

FoldedView::FoldedView(std::string_view text) {
    Buffers& shared = threadBuffers();
    if (shared.inUse) {
        own_ = std::make_unique<Buffers>();
        buffers_ = own_.get();
    } else {
        buffers_ = &shared;
    }
    buffers_->inUse = true;

    auto& folded = buffers_->folded;
    auto& byteAtFold = buffers_->byteAtFold;
    folded.clear();
    byteAtFold.clear();
    auto startCharacter = [&](std::size_t byte) {
        byteAtFold.resize(folded.size() + 1, notABoundary);
        byteAtFold[folded.size()] = static_cast<std::uint32_t>(byte);
    };
    auto isCRLF = [&](std::size_t i) { return i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n'; };

    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t islandEnd = islandFrom(text, i);
        if (islandEnd == i) {  // a plain ASCII character
            startCharacter(i);
            std::size_t length = isCRLF(i) ? 2 : 1;
            for (std::size_t k = 0; k < length; ++k) folded.push_back(asciiFold(text[i + k]));
            i += length;
            continue;
        }
        // Characters by the rules of ICU; the island's edges are boundaries.
        auto island = text.substr(i, islandEnd - i);
        auto utf16 = uni::toUTF16(island);
        auto bounds = uni::graphemeBoundaries(utf16);
        std::size_t byte = 0;
        std::int32_t unit = 0;
        for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
            std::size_t clusterStart = byte;
            while (unit < bounds[b + 1]) {
                auto lead = static_cast<unsigned char>(island[byte]);
                std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                byte += len;
                unit += len == 4 ? 2 : 1;
            }
            startCharacter(i + clusterStart);
            auto cluster = island.substr(clusterStart, byte - clusterStart);
            if (cluster.size() == 1)
                folded.push_back(asciiFold(cluster[0]));
            else
                folded += foldKey(cluster);
        }
        i = islandEnd;
    }
    startCharacter(text.size());
}

FoldedView::~FoldedView() { buffers_->inUse = false; }

}  // namespace sayloom::text_matching
