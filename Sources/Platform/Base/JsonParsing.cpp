#include "Base/JsonParsing.hpp"

#include <string>

namespace sayloom::platform {

namespace {

// Stops the reader at the first array or object past the limit; the reader
// itself keeps its own stack, so reading up to there recurses nowhere.
Json parseWithDepthLimit(std::string_view bytes, bool allowExceptions) {
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
        // `depth` counts the levels around the value that opens.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maxJsonNestingDepth)
            throw Json::parse_error::create(101, 0, std::string(jsonTooDeepMessage), nullptr);
        return true;
    };
    try {
        return Json::parse(bytes, limit, true);
    } catch (const Json::exception&) {
        if (allowExceptions) throw;
        return Json(Json::value_t::discarded);
    }
}

}  // namespace

Json parseJson(std::string_view bytes) { return parseWithDepthLimit(bytes, true); }

Json parseJsonOrDiscarded(std::string_view bytes) { return parseWithDepthLimit(bytes, false); }

Json parseWholeJson(std::string_view bytes) {
    Json value = parseWithDepthLimit(bytes, true);
    // Accepted, the text ended at its end or at its first NUL byte: a NUL
    // within a string or a token is an error of the parser's own.
    const auto nul = bytes.find('\0');
    if (nul == std::string_view::npos) return value;
    throw Json::parse_error::create(
        101, nul + 1, "syntax error while parsing value - unexpected NUL byte; expected end of input", nullptr);
}

}  // namespace sayloom::platform
