#pragma once

#include <string>

namespace sayloom::platform {

/// Why a shared library or one of its symbols could not be had.
struct SharedLibraryError {
    enum class Kind {
        /// The dynamic loader could not open the library (missing, or one of
        /// its own dependencies is).
        cannotOpen,
        /// The library opened but does not define the symbol.
        missingSymbol,
    };
    Kind kind;
    /// The library's name as it was asked for.
    std::string library;
    /// The symbol of `missingSymbol`; empty for `cannotOpen`.
    std::string symbol;
    /// The dynamic loader's own text.
    std::string loaderText;

    /// "Cannot load the library <library>: <loader's text>." or "The library
    /// <library> has no symbol <symbol>: <loader's text>."
    std::string description() const;
};

/// A shared library opened at run time, for a dependency that only some work
/// needs and that costs the process's start-up its loading and its resident
/// pages. Its functions are bound as they are first called (`RTLD_LAZY`, as
/// for a library linked to the program), so opening costs no more than a
/// start-up link did; a user that needs a set of symbols asks for each of
/// them before use, which tells a mismatch at once. Its symbols stay private
/// to its user (`RTLD_LOCAL`). Closing is the owner's: the library goes when the
/// object does, so whoever holds pointers into it keeps the object alive.
/// Safe to use from any thread; opening is the caller's to serialise.
class SharedLibrary {
public:
    /// Opens `name`, searched as the dynamic loader searches (an exact soname
    /// such as "libz.so.1", or a path). On failure the object holds nothing
    /// and `error()` tells why.
    static SharedLibrary open(const std::string& name);

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    bool isOpen() const { return handle_ != nullptr; }
    /// The reason the last `open` or `symbol` failed.
    const SharedLibraryError& error() const { return error_; }
    const std::string& name() const { return error_.library; }

    /// The address of `symbol`, or null (with `error()` set) when the library
    /// is not open or does not define it.
    void* symbol(const char* symbolName);

private:
    SharedLibrary() = default;
    void close();

    void* handle_ = nullptr;
    SharedLibraryError error_{SharedLibraryError::Kind::cannotOpen, {}, {}, {}};
};

}  // namespace sayloom::platform
