#include "JSON/ParserMessage.hpp"

#include <array>

namespace sayloom::json_text {

std::string withoutQuotedInput(std::string_view parserMessage) {
    const std::string message(parserMessage);
    static constexpr std::string_view lastRead = "; last read: '";
    const auto start = message.find(lastRead);
    if (start == std::string::npos) {
        // A number past the range of a double: "number overflow parsing '1e999'".
        static constexpr std::string_view quotedNumber = " parsing '";
        const auto quote = message.find(quotedNumber);
        return quote == std::string::npos ? message : message.substr(0, quote);
    }
    // The bytes may hold a quote and any words, so the end of the quotation is
    // found from the end: the closing quote alone, or followed by the kind of
    // token the parser expected, one of its fixed names.
    static constexpr std::array<std::string_view, 16> kinds = {"<uninitialized>",
                                                               "true literal",
                                                               "false literal",
                                                               "null literal",
                                                               "string literal",
                                                               "number literal",
                                                               "'['",
                                                               "'{'",
                                                               "']'",
                                                               "'}'",
                                                               "':'",
                                                               "','",
                                                               "<parse error>",
                                                               "end of input",
                                                               "'[', '{', or a literal",
                                                               "unknown token"};
    const std::string quoted = message.substr(start + lastRead.size());
    std::string result = message.substr(0, start);
    for (std::string_view kind : kinds) {
        const std::string ending = "'; expected " + std::string(kind);
        if (quoted.size() >= ending.size() && quoted.ends_with(ending)) return result + ending.substr(1);
    }
    return result;
}

}  // namespace sayloom::json_text
