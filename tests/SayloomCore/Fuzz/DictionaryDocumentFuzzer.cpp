// Feeds the dictionary decoder any bytes as the whole of "dictionary.json". The
// bytes decode to a document or are refused with `DecodingError`; nothing else
// may escape. What decodes is written by the store's encoder into bytes that
// decode again, and writing that document gives the same bytes: a file the
// store rewrites never drifts, and reading back what it wrote loses nothing.
// Nothing nested deeper than the system's one limit decodes. The counting
// reader gives the decoded document's counts, or the same refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Base/JsonParsing.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "FuzzChecks.hpp"

using sayloom::DecodingError;
using sayloom::DictionaryDocument;

namespace {

DictionaryDocument decodeOwnBytes(const std::string& bytes, const char* promise) {
    try {
        return DictionaryDocument::decode(bytes);
    } catch (const DecodingError& error) {
        fuzz::fail(promise, error.description() + "\n  bytes: " + bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    DictionaryDocument document;
    try {
        document = DictionaryDocument::decode(bytes);
    } catch (const DecodingError& error) {
        fuzz::check(!error.description().empty(), "a refusal says why");
        try {
            DictionaryDocument::count(bytes);
        } catch (const DecodingError& counting) {
            fuzz::check(counting.kind() == error.kind() && counting.description() == error.description(),
                        "counting refuses a file with the error of decoding");
            return 0;
        }
        fuzz::fail("counting refuses what decoding refuses", error.description());
    }
    try {
        fuzz::check(DictionaryDocument::count(bytes) == document.counts(), "counting gives the decoded counts");
    } catch (const DecodingError& error) {
        fuzz::fail("counting reads what decoding reads", error.description());
    }
    fuzz::check(fuzz::nestingDepth(bytes) <= sayloom::platform::maxJsonNestingDepth,
                "nothing nested past the limit decodes");
    const std::string first = document.encoded();
    const DictionaryDocument again = decodeOwnBytes(first, "written bytes decode");
    const std::string second = again.encoded();
    fuzz::check(second == first, "encode, decode, encode gives the same bytes");
    fuzz::check(decodeOwnBytes(second, "written bytes decode") == again,
                "a document the encoder wrote decodes to the same document");
    return 0;
}
