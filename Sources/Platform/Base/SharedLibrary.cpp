/*
 * Loads a shared library at run time, looks up its symbols and keeps the loader's reason when
 * either fails. An object owns at most one handle, which moves with it and is closed once. The
 * stored error also holds the library's name from the moment of opening, so it is filled in even
 * on success.
 */
#include "Base/SharedLibrary.hpp"

#include <dlfcn.h>

#include <utility>

namespace sayloom::platform {

namespace {
std::string loaderErrorText() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}
}  // namespace

std::string SharedLibraryError::description() const {
    if (kind == Kind::missingSymbol)
        return "The library " + library + " has no symbol " + symbol + ": " + loaderText + ".";
    return "Cannot load the library " + library + ": " + loaderText + ".";
}

SharedLibrary SharedLibrary::open(const std::string& name) {
    SharedLibrary library;
    library.error_.library = name;
    library.handle_ = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library.handle_) library.error_.loaderText = loaderErrorText();
    return library;
}

// Clearing the source's handle keeps its destructor from closing the library that now belongs
// here.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

void* SharedLibrary::symbol(const char* symbolName) {
    // Leaves the error as it was, so after a failed open it still gives that reason.
    if (!handle_) return nullptr;
    ::dlerror();  // a null symbol is only an error when dlerror says so
    void* address = ::dlsym(handle_, symbolName);
    if (address) return address;
    const char* text = ::dlerror();
    // A symbol may really have a null address; the loader then has no text, and the error stays
    // untouched.
    if (!text) return nullptr;
    error_.kind = SharedLibraryError::Kind::missingSymbol;
    error_.symbol = symbolName;
    error_.loaderText = text;
    return nullptr;
}

}  // namespace sayloom::platform
