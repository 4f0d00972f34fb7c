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
/// two streams, which must outlive it; single-threaded. Lines for people are
/// held until the next document, error, flush or the end of the output, and at
/// most 16 KiB of them. Write failures stay in the streams' state for the
/// caller to check.
class CLIOutput {
public:
    CLIOutput(std::ostream& out, std::ostream& err, OutputForm form) : out_(out), err_(err), form_(form) {}
    ~CLIOutput();
    CLIOutput(const CLIOutput&) = delete;
    CLIOutput& operator=(const CLIOutput&) = delete;

    bool json() const { return form_ == OutputForm::json; }

    /// One line of text on standard output, its line feed added; carriage
    /// return, the other C0 controls but line feed and tab, DEL and the C1
    /// controls, and bytes that are not UTF-8, show as escapes ("\r", "\x1B",
    /// "\u009B").
    void print(std::string_view line);
    /// One document that the JSON writer made, as it stands, on standard output.
    void emitJSONText(std::string_view document);
    /// One document on standard output: pretty, keys sorted, "/" as is.
    void emitJSON(const Json& value);
    void emitJSONValue(const JSONValue& value);
    /// `{"ok": false, "error": {"code", "message"}}` on standard output in the
    /// JSON form; "Error (<code>): <message>" on standard error otherwise, after
    /// what standard output holds, its control characters and bytes that are
    /// not UTF-8 shown as escapes.
    void emitError(const std::string& code, const std::string& message);
    void flush();

private:
    void writePending();

    std::ostream& out_;
    std::ostream& err_;
    OutputForm form_;
    std::string pending_;
};

}  // namespace sayloom
