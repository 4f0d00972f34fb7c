#pragma once

// simdjson reads a whole document in a fraction of the time the tree parser
// takes and builds no tree of its own objects. Only the readers of large files
// include this header: it is large, and its types stay out of the interfaces.
#include <simdjson.h>

#include <array>
#include <optional>
#include <string_view>

#include "JSON/JSONReader.hpp"

namespace sayloom {

/// One value of a document read by `SimdJSONParser`, as `JSONReader` reads it
/// (the members are those described at `JsonTreeView`). It points into the
/// parser, which must outlive it and read nothing else meanwhile; copies are
/// cheap. Of duplicate keys the last counts, as the tree parser keeps it.
class SimdJSONView {
public:
    explicit SimdJSONView(simdjson::dom::element element) : element_(element) {}

    bool isNull() const { return type() == Type::NULL_VALUE; }
    bool isObject() const { return type() == Type::OBJECT; }
    bool isArray() const { return type() == Type::ARRAY; }
    bool isString() const { return type() == Type::STRING; }
    bool isBoolean() const { return type() == Type::BOOL; }
    bool isNumber() const {
        auto t = type();
        return t == Type::INT64 || t == Type::UINT64 || t == Type::DOUBLE;
    }

    std::string_view string() const { return element_.get_string().value_unsafe(); }
    bool boolean() const { return element_.get_bool().value_unsafe(); }
    JSONNumber number() const {
        switch (type()) {
            case Type::INT64: return element_.get_int64().value_unsafe();
            case Type::UINT64: return element_.get_uint64().value_unsafe();
            default: return element_.get_double().value_unsafe();
        }
    }

    std::optional<SimdJSONView> member(std::string_view key) const {
        std::array<std::optional<SimdJSONView>, 1> found;
        members(std::array{key}, found);
        return found[0];
    }

    // One pass over the members, however many keys are asked for: the reader of
    // a rule asks for six. Inlined into each reader, which calls it per record.
    template <std::size_t N>
    [[gnu::always_inline]] void members(const std::array<std::string_view, N>& keys, std::array<std::optional<SimdJSONView>, N>& found) const {
        if (!isObject()) return;
        simdjson::dom::object object = element_.get_object().value_unsafe();
        for (auto it = object.begin(), end = object.end(); it != end; ++it) {
            std::string_view name = it.key();
            for (std::size_t i = 0; i < N; ++i) {
                if (name == keys[i]) {
                    found[i].emplace(it.value());  // no test of what it held: a view has nothing to destroy
                    break;
                }
            }
        }
    }

    // simdjson counts at most 2^24 - 1 elements, enough for a reservation.
    std::size_t size() const { return element_.get_array().value_unsafe().size(); }

    template <class F>
    void forEachElement(F&& f) const {
        simdjson::dom::array array = element_.get_array().value_unsafe();
        for (simdjson::dom::element element : array) f(SimdJSONView(element));
    }

private:
    using Type = simdjson::dom::element_type;
    Type type() const { return element_.type(); }

    simdjson::dom::element element_;
};

/// Reads whole documents with simdjson, one at a time; not shared between
/// threads. Nothing in it throws.
class SimdJSONParser {
public:
    /// The document's root, valid until the next `parse` or the parser's end.
    /// Nothing when simdjson refuses the text: text that is not JSON, and also
    /// a few forms that the tree parser reads (a byte-order mark, an integer
    /// past 64 bits, a NUL byte after the value) or refuses (nesting deeper
    /// than `platform::maxJsonNestingDepth`). The caller reads those with the
    /// tree parser, which either accepts them or gives the error text.
    std::optional<SimdJSONView> parse(std::string_view bytes) { return parse(bytes, 0); }
    /// `parse`, for bytes followed in their buffer by `padding` more bytes that
    /// may be read (never written): with at least `paddingNeeded` of them the
    /// text is read where it is instead of being copied first.
    std::optional<SimdJSONView> parse(std::string_view bytes, std::size_t padding);

    static constexpr std::size_t paddingNeeded = simdjson::SIMDJSON_PADDING;

private:
    simdjson::dom::parser parser_;
};

}  // namespace sayloom
