#include "JSON/SimdJSON.hpp"

#include <algorithm>

#include "Base/JsonParsing.hpp"

namespace sayloom {

std::optional<SimdJSONView> SimdJSONParser::parse(std::string_view bytes, std::size_t padding) {
    simdjson::dom::element root;
    // The system's one nesting limit: a deeper text goes to the tree parser,
    // which refuses it with its error text. Growing the buffer later keeps
    // the depth set here.
    if (parser_.max_depth() != platform::maxJsonNestingDepth &&
        parser_.allocate(std::max<std::size_t>(bytes.size(), 4096), platform::maxJsonNestingDepth) != simdjson::SUCCESS)
        return std::nullopt;
    // simdjson reads past the end of its input, so it copies the text into a
    // padded buffer of its own unless the caller's buffer has the room.
    const bool copy = padding < paddingNeeded;
    if (parser_.parse(bytes.data(), bytes.size(), copy).get(root) != simdjson::SUCCESS) return std::nullopt;
    return SimdJSONView(root);
}

}  // namespace sayloom
