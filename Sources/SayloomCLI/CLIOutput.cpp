#include "CLIOutput.hpp"

#include <ostream>

#include "Base/ControlCharacters.hpp"
#include "Base/JsonWriter.hpp"

namespace sayloom {

namespace {
// Lines for people gather here before they reach the stream: a listing of a
// thousand terms then costs one stream write, not two for each line.
constexpr std::size_t pendingLimit = 16 * 1024;
}  // namespace

CLIOutput::~CLIOutput() { writePending(); }

// Lines for people carry text from the application's socket and from files
// other programs write (transcripts, terms, rules, settings): those keep their
// line breaks and tabs, but nothing in them may drive the terminal.
void CLIOutput::print(std::string_view line) {
    if (pending_.capacity() < pendingLimit) pending_.reserve(pendingLimit + 256);
    std::string escaped;
    pending_ += platform::showingTerminalControls(line, escaped);
    pending_ += '\n';
    if (pending_.size() >= pendingLimit) writePending();
}

// A program parses what follows: it goes out exactly as the JSON writer made
// it, which already wrote every control character as JSON says.
void CLIOutput::emitJSONText(std::string_view document) {
    writePending();
    out_ << document << '\n';
}

void CLIOutput::emitJSON(const Json& value) {
    emitJSONText(platform::writeJson(value, {.pretty = true, .escapeSlashes = false}));
}

void CLIOutput::emitJSONValue(const JSONValue& value) { emitJSON(value.toJSON()); }

void CLIOutput::emitError(const std::string& code, const std::string& message) {
    if (json()) {
        emitJSON(Json{{"ok", false}, {"error", Json{{"code", code}, {"message", message}}}});
    } else {
        flush();
        // The code and message may come from the application's socket or from
        // a file another program wrote: they must not repaint the terminal nor
        // forge lines of their own.
        err_ << "Error (" << platform::escapingControlCharacters(code)
             << "): " << platform::escapingControlCharacters(message) << '\n';
        err_.flush();
    }
}

void CLIOutput::flush() {
    writePending();
    out_.flush();
}

void CLIOutput::writePending() {
    if (pending_.empty()) return;
    out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
}

}  // namespace sayloom
