#include "Base/JsonWriter.hpp"

#include <cmath>
#include <cstdio>

namespace sayloom::platform {

namespace {

void writeString(std::string& out, const std::string& s, bool escapeSlashes) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/':
                if (escapeSlashes)
                    out += "\\/";
                else
                    out.push_back('/');
                break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void writeNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        out += buf;
        if (out.size() >= 2 && out.compare(out.size() - 2, 2, "-0") == 0) out.replace(out.size() - 2, 2, "0");
        return;
    }
    out += Json(d).dump();  // shortest text that reads back to the same double
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write(std::string& out, const Json& v, const JsonWriteOptions& o, int level) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: writeNumber(out, v.get<double>()); return;
        case Json::value_t::string: writeString(out, v.get_ref<const std::string&>(), o.escapeSlashes); return;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : v) {
                if (!first) out.push_back(',');
                first = false;
                if (o.pretty) {
                    out.push_back('\n');
                    indent(out, level + 1);
                }
                write(out, element, o, level + 1);
            }
            if (o.pretty) {
                out.push_back('\n');
                indent(out, level);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, element] : v.items()) {  // std::map: already sorted by key
                if (!first) out.push_back(',');
                first = false;
                if (o.pretty) {
                    out.push_back('\n');
                    indent(out, level + 1);
                }
                writeString(out, key, o.escapeSlashes);
                out += o.pretty ? " : " : ":";
                write(out, element, o, level + 1);
            }
            if (o.pretty) {
                out.push_back('\n');
                indent(out, level);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; return;
    }
}

}  // namespace

std::string writeJson(const Json& value, const JsonWriteOptions& options) {
    std::string out;
    write(out, value, options, 0);
    return out;
}

}  // namespace sayloom::platform
