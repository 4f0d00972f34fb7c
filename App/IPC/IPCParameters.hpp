#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "IPC/IPCProtocol.hpp"

namespace sayloom::ipc_parameters {

// A request's parameters by exact name, each only when it has the expected
// JSON kind: a value of any other kind counts as absent, so a flag sent as
// text or a count sent as a fraction is simply not there.

inline const JSONValue* find(const JSONValue::Object& params, const char* name) {
    auto found = params.find(name);
    return found == params.end() ? nullptr : &found->second;
}

inline std::optional<std::string> text(const JSONValue::Object& params, const char* name) {
    const auto* value = find(params, name);
    return value ? value->stringValue() : std::nullopt;
}

inline std::optional<bool> flag(const JSONValue::Object& params, const char* name) {
    const auto* value = find(params, name);
    return value ? value->boolValue() : std::nullopt;
}

inline std::optional<std::int64_t> count(const JSONValue::Object& params, const char* name) {
    const auto* value = find(params, name);
    return value ? value->intValue() : std::nullopt;
}

inline std::optional<JSONValue::Array> list(const JSONValue::Object& params, const char* name) {
    const auto* value = find(params, name);
    return value ? value->arrayValue() : std::nullopt;
}

}  // namespace sayloom::ipc_parameters
