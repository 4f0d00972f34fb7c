/*
 * Turns an error code into a fixed sentence, to which the constructor adds the caller's detail.
 */
#include "Desktop/SecretStore.hpp"

namespace sayloom::platform {

namespace {

std::string codeText(SecretStoreError::Code code) {
    switch (code) {
        case SecretStoreError::Code::unavailable: return "The Secret Service is not available";
        case SecretStoreError::Code::failed: return "The Secret Service refused the request";
        case SecretStoreError::Code::locked: return "The keyring is locked";
        case SecretStoreError::Code::declined: return "The keyring's prompt did not allow the change";
    }
    // Reached only by a value outside the enumerators, since each of those returns above.
    return "Secret Service error";
}

}  // namespace

// An empty detail adds no colon: `locked` alone reads "The keyring is locked".
SecretStoreError::SecretStoreError(Code code, const std::string& detail)
    : std::runtime_error(detail.empty() ? codeText(code) : codeText(code) + ": " + detail), code_(code) {}

}  // namespace sayloom::platform
