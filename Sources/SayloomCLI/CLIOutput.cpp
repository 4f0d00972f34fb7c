#include "CLIOutput.hpp"

#include <ostream>

#include "Base/ControlCharacters.hpp"
#include "Base/JsonWriter.hpp"

namespace sayloom {

void CLIOutput::print(std::string_view line) { out_ << line << '\n'; }

void CLIOutput::emitJSON(const Json& value) {
    print(platform::writeJson(value, {.pretty = true, .escapeSlashes = false}));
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
