#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "JSON/JSONValue.hpp"

namespace sayloom {

/// How one run of the tool prints: text for people, or one JSON document
/// (`--json`).
enum class OutputForm { text, json };

/// Where one run of the tool writes: results on standard output, errors as a line
/// on standard error (text) or as a document on standard output (JSON). Holds the
/// two streams, which must outlive it; single-threaded. Write failures stay in
/// the streams' state for the caller to check.
class CLIOutput {
public:
    CLIOutput(std::ostream& out, std::ostream& err, OutputForm form) : out_(out), err_(err), form_(form) {}

    bool json() const { return form_ == OutputForm::json; }

    /// One line of text on standard output, its line feed added; carriage
    /// return, the other C0 controls but line feed and tab, DEL and the C1
    /// controls show as escapes ("\r", "\x1B", "\u009B").
    void print(std::string_view line);
    /// One document on standard output: pretty, keys sorted, "/" as is.
    void emitJSON(const Json& value);
    void emitJSONValue(const JSONValue& value);
    /// `{"ok": false, "error": {"code", "message"}}` on standard output in the
    /// JSON form; "Error (<code>): <message>" on standard error otherwise, after
    /// what standard output holds, its control characters shown as escapes.
    void emitError(const std::string& code, const std::string& message);
    void flush();

private:
    std::ostream& out_;
    std::ostream& err_;
    OutputForm form_;
};

}  // namespace sayloom
