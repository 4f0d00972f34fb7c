#include "IPC/IPCQuickRequest.hpp"

#include <cstdint>
#include <utility>

#include "Base/Uuid.hpp"

namespace sayloom {

namespace {

/// A cursor over the line that gives up (returns false) at anything outside
/// the plain form, never deciding what the full reader would say about it.
class QuickCursor {
public:
    explicit QuickCursor(std::string_view text) : text_(text) {}

    bool atEnd() {
        skipSpace();
        return position_ == text_.size();
    }
    bool take(char wanted) {
        skipSpace();
        if (position_ == text_.size() || text_[position_] != wanted) return false;
        ++position_;
        return true;
    }
    char peek() {
        skipSpace();
        return position_ < text_.size() ? text_[position_] : '\0';
    }
    /// A string of printable ASCII without escapes, its quotes not included.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = position_;
        for (; position_ < text_.size(); ++position_) {
            const char c = text_[position_];
            if (c == '"') {
                out = text_.substr(start, position_ - start);
                ++position_;
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
        }
        return false;
    }
    /// `word` spelt out, and not run on into more letters or digits.
    bool literal(std::string_view word) {
        skipSpace();
        if (text_.substr(position_, word.size()) != word) return false;
        position_ += word.size();
        return position_ == text_.size() || !isWordByte(text_[position_]);
    }
    /// An integer of at most 18 digits, without a leading zero or a fraction or
    /// exponent after it: always within a 64-bit integer.
    bool integer(std::int64_t& out) {
        skipSpace();
        const bool negative = position_ < text_.size() && text_[position_] == '-';
        std::size_t at = position_ + (negative ? 1 : 0);
        const std::size_t first = at;
        while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
        const std::size_t digits = at - first;
        if (digits == 0 || digits > 18) return false;
        std::int64_t value = 0;
        for (std::size_t i = first; i < at; ++i) value = value * 10 + (text_[i] - '0');
        if (text_[first] == '0' && (digits > 1 || negative)) return false;  // a leading zero, or "-0"
        if (at < text_.size() && (text_[at] == '.' || text_[at] == 'e' || text_[at] == 'E')) return false;
        position_ = at;
        out = negative ? -value : value;
        return true;
    }

private:
    static bool isWordByte(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    void skipSpace() {
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++position_;
        }
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

/// One parameter value of the plain form.
bool quickValue(QuickCursor& cursor, JSONValue& out) {
    switch (cursor.peek()) {
        case '"': {
            std::string_view text;
            if (!cursor.string(text)) return false;
            out = JSONValue(std::string(text));
            return true;
        }
        case 't': out = JSONValue(true); return cursor.literal("true");
        case 'f': out = JSONValue(false); return cursor.literal("false");
        case 'n': out = JSONValue(); return cursor.literal("null");
        default: {
            std::int64_t number = 0;
            if (!cursor.integer(number)) return false;
            out = JSONValue(number);
            return true;
        }
    }
}

/// The "params" member: null or a flat object; `values` counts what was read.
bool quickParams(QuickCursor& cursor, JSONValue::Object& params, std::size_t& values) {
    if (cursor.peek() == 'n') return cursor.literal("null");
    if (!cursor.take('{')) return false;
    if (cursor.take('}')) return true;
    do {
        std::string_view key;
        JSONValue value;
        if (!cursor.string(key) || !cursor.take(':') || !quickValue(cursor, value)) return false;
        values += 2;
        // A repeated name keeps its last value in the full reader: left to it.
        if (!params.emplace(std::string(key), std::move(value)).second) return false;
    } while (cursor.take(','));
    return cursor.take('}');
}

}  // namespace

std::optional<IPCQuickRequest> readQuickRequest(std::string_view line, const IPCProtocol::LineLimits& limits) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Two levels: the request and its parameters.
    if (limits.maxNestingDepth < 2) return std::nullopt;
    QuickCursor cursor(line);
    if (!cursor.take('{')) return std::nullopt;
    IPCQuickRequest quick;
    bool hasCommand = false;
    bool seenID = false;
    bool seenParams = false;
    std::size_t values = 1;
    if (cursor.take('}')) return std::nullopt;  // no command
    do {
        std::string_view key;
        if (!cursor.string(key) || !cursor.take(':')) return std::nullopt;
        values += 2;
        if (key == "command" && !hasCommand) {
            std::string_view name;
            if (!cursor.string(name)) return std::nullopt;
            auto command = fromRawValue<IPCCommand>(name);
            if (!command) return std::nullopt;
            quick.request.command = *command;
            hasCommand = true;
        } else if (key == "id" && !seenID) {
            seenID = true;
            if (cursor.peek() == 'n') {
                if (!cursor.literal("null")) return std::nullopt;
                continue;
            }
            std::string_view id;
            if (!cursor.string(id)) return std::nullopt;
            quick.request.id = std::string(id);
            quick.hasID = true;
        } else if (key == "params" && !seenParams) {
            seenParams = true;
            if (!quickParams(cursor, quick.request.params, values)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    } while (cursor.take(','));
    if (!cursor.take('}') || !cursor.atEnd() || !hasCommand) return std::nullopt;
    if (values > limits.maxValues) return std::nullopt;
    return quick;
}

IPCRequest decodeIPCRequestLine(std::string_view line, const IPCProtocol::LineLimits& limits) {
    if (auto quick = readQuickRequest(line, limits)) {
        if (!quick->hasID) quick->request.id = Uuid::random().string();
        return std::move(quick->request);
    }
    return IPCProtocol::decodeNDJSONLine<IPCRequest>(line, limits);
}

}  // namespace sayloom
