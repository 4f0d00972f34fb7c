#include "IPC/IPCResponseWriter.hpp"

#include <cmath>

#include "Base/JsonWriter.hpp"

namespace sayloom {

namespace {

void writeResponseValue(platform::JsonStreamWriter& writer, const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::string: writer.string(*value.asString()); return;
        case JSONValue::Kind::int_: writer.integer(*value.intValue()); return;
        case JSONValue::Kind::double_: {
            const double number = *value.doubleValue();
            // What the tree's writer refuses, with its text.
            if (!std::isfinite(number))
                throw JSONEncodingError("Unable to encode " + std::string(std::isnan(number) ? "NaN" : "infinity") +
                                        " directly in JSON.");
            writer.number(number);
            return;
        }
        case JSONValue::Kind::bool_: writer.boolean(*value.boolValue()); return;
        case JSONValue::Kind::null: writer.null(); return;
        case JSONValue::Kind::array:
            writer.beginArray();
            for (const auto& element : *value.asArray()) writeResponseValue(writer, element);
            writer.endArray();
            return;
        case JSONValue::Kind::object:
            writer.beginObject();
            // A map: in the order the tree's writer sorts its keys in.
            for (const auto& [name, element] : *value.asObject()) {
                writer.key(name);
                writeResponseValue(writer, element);
            }
            writer.endObject();
            return;
    }
}

}  // namespace

std::string encodeIPCResponseLine(const IPCResponse& response) {
    std::string bytes;
    platform::JsonStreamWriter writer(bytes, platform::JsonWriteOptions{.pretty = false, .escapeSlashes = false});
    // The members in sorted order, as in every line the protocol writes.
    writer.beginObject();
    if (response.error) {
        writer.key("error");
        writer.beginObject();
        writer.key("code");
        writer.string(response.error->code);
        writer.key("message");
        writer.string(response.error->message);
        writer.endObject();
    }
    writer.key("id");
    writer.string(response.id);
    writer.key("ok");
    writer.boolean(response.ok);
    if (response.result) {
        writer.key("result");
        writeResponseValue(writer, *response.result);
    }
    writer.endObject();
    // Strings are escaped, so no line feed can be in there.
    bytes.push_back('\n');
    return bytes;
}

}  // namespace sayloom
