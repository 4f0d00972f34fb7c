#include "CLIOutput.hpp"

#include <ostream>

#include "Base/ControlCharacters.hpp"
#include "Base/JsonWriter.hpp"

namespace sayloom {

// Lines for people carry text from the application's socket and from files
// other programs write (transcripts, terms, rules, settings): those keep their
// line breaks and tabs, but nothing in them may drive the terminal.
void CLIOutput::print(std::string_view line) { out_ << platform::escapingTerminalControls(line) << '\n'; }

void CLIOutput::emitJSON(const Json& value) {
    out_ << platform::writeJson(value, {.pretty = true, .escapeSlashes = false}) << '\n';
}

void CLIOutput::emitJSONValue(const JSONValue& value) { emitJSON(value.toJSON()); }

void CLIOutput::emitError(const std::string& code, const std::string& message) {
    if (json()) {
        emitJSON(Json{{"ok", false}, {"error", Json{{"code", code}, {"message", message}}}});
    } else {
        out_.flush();
        // The code and message may come from the application's socket: a peer
        // there must not repaint the terminal nor forge lines of its own.
        err_ << "Error (" << platform::escapingControlCharacters(code)
             << "): " << platform::escapingControlCharacters(message) << '\n';
        err_.flush();
    }
}

void CLIOutput::flush() { out_.flush(); }

}  // namespace sayloom
