#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "Base/JsonParsing.hpp"

namespace sayloom::platform {
namespace {

using namespace std::string_literals;

/// The byte of the parse error of reading `text` whole; nothing when it reads.
std::optional<std::size_t> wholeErrorByte(const std::string& text) {
    try {
        parseWholeJson(text);
        return std::nullopt;
    } catch (const Json::parse_error& error) {
        EXPECT_EQ(error.id, 101);
        return error.byte;
    }
}

// Read whole, a text is not JSON from its first NUL byte on, at that byte
// counted from 1 as the parser counts its own errors; an error the parser
// finds before it is reported where it is. `parseJson` still ends the text
// at the NUL, as the readers of files and lines always have.
TEST(JsonParsing, AWholeTextIsNotJsonFromItsFirstNulByteOn) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::size_t> byte;  // nothing: it reads
        bool readsWhenCut;                // what parseJson makes of it
    };
    const Row rows[] = {
        {"an object, a NUL and more text", R"({"Groq":"gsk_a"})"s + '\0' + R"(,"x":"y"})", 17, true},
        {"a NUL after blanks and a line end", "[1, 2] \n"s + '\0', 9, true},
        {"a NUL after a number", "42"s + '\0' + "0", 3, true},
        {"two NUL bytes", "{}"s + '\0' + "x" + '\0', 3, true},
        {"nothing but a NUL", "\0"s, 1, false},
        {"a NUL within a text", R"({"a":"b)"s + '\0' + R"(c"})", 8, false},
        {"an error before the NUL", R"({"a":,})"s + '\0', 6, false},
        {"no NUL", R"({"a":[1,"\u0000"]})", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wholeErrorByte(row.text), row.byte);
        EXPECT_EQ(!parseJsonOrDiscarded(row.text).is_discarded(), row.readsWhenCut);
        if (!row.byte) {
            EXPECT_EQ(parseWholeJson(row.text), parseJson(row.text));
        }
    }
}

}  // namespace
}  // namespace sayloom::platform
