#include "JSON/SimdJSON.hpp"

namespace sayloom {

std::optional<SimdJSONView> SimdJSONParser::parse(std::string_view bytes) {
    simdjson::dom::element root;
    // simdjson reads past the end of its input, so it copies the text into a
    // padded buffer of its own: the view gives no room after the bytes.
    if (parser_.parse(bytes.data(), bytes.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    return SimdJSONView(root);
}

}  // namespace sayloom
