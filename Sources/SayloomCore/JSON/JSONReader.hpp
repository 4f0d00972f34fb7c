#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "JSON/JSONCoding.hpp"

namespace sayloom {

/// One value of a parsed nlohmann tree, as `JSONReader` reads it. It points
/// into the tree, which must outlive it; copies are cheap.
///
/// Every view type that `JSONReader` accepts offers these same members, with
/// the same meaning whichever parser made the value:
/// - `isNull`, `isObject`, `isArray`, `isString`, `isBoolean`, `isNumber`;
/// - `string()`, `boolean()`, `number()`, each only on a value of its kind;
/// - `member(key)`: nothing when the value is not an object or has no such
///   key; of duplicate keys the last counts, as the tree keeps it;
/// - `members(keys, found)`: `member` for each of several distinct keys at
///   once, into `found` (which starts empty);
/// - `size()`: the number of elements of an array (at least a good guess);
/// - `forEachElement(f)`: calls `f` with each element of an array, in order.
class JsonTreeView {
public:
    explicit JsonTreeView(const Json& json) : json_(&json) {}

    const Json& json() const { return *json_; }

    bool isNull() const { return json_->is_null(); }
    bool isObject() const { return json_->is_object(); }
    bool isArray() const { return json_->is_array(); }
    bool isString() const { return json_->is_string(); }
    bool isBoolean() const { return json_->is_boolean(); }
    bool isNumber() const { return json_->is_number(); }

    std::string_view string() const { return json_->get_ref<const std::string&>(); }
    bool boolean() const { return json_->get<bool>(); }
    JSONNumber number() const {
        if (json_->is_number_unsigned()) return json_->get<std::uint64_t>();
        if (json_->is_number_integer()) return json_->get<std::int64_t>();
        return json_->get<double>();
    }

    std::optional<JsonTreeView> member(std::string_view key) const {
        if (!json_->is_object()) return std::nullopt;
        auto it = json_->find(key);
        if (it == json_->end()) return std::nullopt;
        return JsonTreeView(*it);
    }

    template <std::size_t N>
    void members(const std::array<std::string_view, N>& keys, std::array<std::optional<JsonTreeView>, N>& found) const {
        for (std::size_t i = 0; i < N; ++i) found[i] = member(keys[i]);
    }

    std::size_t size() const { return json_->size(); }

    template <class F>
    void forEachElement(F&& f) const {
        for (const auto& element : *json_) f(JsonTreeView(element));
    }

private:
    const Json* json_;
};

/// The rules for reading keyed JSON objects, written once for every parser's
/// view (see `JsonTreeView`), so that a document reads the same, and fails with
/// the same `DecodingError`, whichever parser read it. Each call throws
/// `DecodingError` naming the key when a required member is missing, null or of
/// the wrong kind; nothing else.
template <class View>
struct JSONReader {
    static void requireObject(const View& value, std::string_view where) {
        if (!value.isObject()) throw DecodingError::notAnObject(where);
    }

    /// Nothing when absent or null.
    static std::optional<View> optionalMember(const View& object, const char* key) {
        return optional(object.member(key));
    }

    static View requiredMember(const View& object, const char* key) { return required(object.member(key), key); }

    /// The members named in `keys`, found in one pass over the object, for
    /// `required` and `optional` below: each is nothing when absent.
    /// Inlined, so that each reader's lookup is compiled for its own keys.
    template <std::size_t N>
    [[gnu::always_inline]] static std::array<std::optional<View>, N> members(
        const View& object, const std::array<std::string_view, N>& keys) {
        std::array<std::optional<View>, N> found;
        object.members(keys, found);
        return found;
    }

    /// A member found by `members` that must be there and not null.
    static View required(const std::optional<View>& found, const char* key) {
        if (!found || found->isNull()) [[unlikely]]
            throwMissing(found.has_value(), key);
        return *found;
    }

    /// A member found by `members`; nothing when absent or null.
    [[gnu::always_inline]] static std::optional<View> optional(const std::optional<View>& found) {
        if (!found || found->isNull()) return std::nullopt;
        return found;
    }

    /// The checks of `string` without the copy.
    static void requireString(const View& value, const char* key) {
        if (!value.isString()) [[unlikely]]
            throwMismatch(key, "a string");
    }

    static std::string string(const View& value, const char* key) {
        requireString(value, key);
        return std::string(value.string());
    }

    static bool boolean(const View& value, const char* key) {
        if (!value.isBoolean()) [[unlikely]]
            throwMismatch(key, "a boolean");
        return value.boolean();
    }

    /// An integer, also when written with a zero fraction ("7.0") within the
    /// signed 64-bit range. An unsigned integer past that range reads as its
    /// two's-complement value, as stored files always have.
    static std::int64_t integer(const View& value, const char* key) {
        if (value.isNumber()) {
            auto number = value.number();
            if (auto* i = std::get_if<std::int64_t>(&number)) return *i;
            if (auto* u = std::get_if<std::uint64_t>(&number)) return static_cast<std::int64_t>(*u);
            double d = std::get<double>(number);
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        }
        throw DecodingError::typeMismatch(key, "an integer");
    }

    static Uuid uuid(const View& value, const char* key) {
        if (!value.isString()) [[unlikely]]
            throwMismatch(key, "a string");
        auto id = Uuid::parse(value.string());
        if (!id) [[unlikely]]
            throwInvalidUUID(key);
        return *id;
    }

    /// The one date rule of `JSONDecoder`.
    static Date date(const View& value) {
        if (value.isString()) return JSONDecoder::decodeDateText(value.string());
        if (value.isNumber()) return JSONDecoder::decodeDateNumber(value.number());
        throw DecodingError::notADate();
    }

private:
    // The errors, out of the readers' way: the checks above are made for every
    // member of every record and stay small enough to inline.
    [[noreturn, gnu::cold, gnu::noinline]] static void throwMissing(bool present, const char* key) {
        if (!present) throw DecodingError::keyNotFound(key);
        throw DecodingError::valueNotFound(key);
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void throwMismatch(const char* key, const char* expected) {
        throw DecodingError::typeMismatch(key, expected);
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void throwInvalidUUID(const char* key) {
        throw DecodingError::invalidUUID(key);
    }

public:
    /// Appends `read(element)` for each element of an array, in order; a value
    /// that is not an array is a type mismatch for `key`.
    template <class T, class Read>
    static void appendElements(const View& value, const char* key, std::vector<T>& out, Read&& read) {
        if (!value.isArray()) throw DecodingError::typeMismatch(key, "an array");
        out.reserve(out.size() + value.size());
        value.forEachElement([&](const View& element) { out.push_back(read(element)); });
    }
};

}  // namespace sayloom
