/*
 * Opens libcurl at run time and fills a table of function pointers from it, once for the whole
 * process. Callers go through api, which loads on first use and afterwards returns the same table.
 */
#include "Net/Curl/CurlLibrary.hpp"

#include <memory>
#include <mutex>

#include "Base/Log.hpp"
#include "Base/SharedLibrary.hpp"
#include "Net/HttpError.hpp"

namespace sayloom::platform::curl {

namespace {

struct LoadedCurl {
    SharedLibrary library;
    Library api;
};

[[noreturn]] void failToLoadCurl(const std::string& reason) {
    log(LogLevel::error, "HTTP: libcurl could not be loaded: " + reason);
    throw HttpError(HttpErrorCode::unknown, reason);
}

std::unique_ptr<LoadedCurl> loadCurl() {
    auto loaded = std::unique_ptr<LoadedCurl>(new LoadedCurl{SharedLibrary::open(SAYLOOM_LIBCURL_SONAME), {}});
    if (!loaded->library.isOpen()) failToLoadCurl(loaded->library.error().description());
#define SAYLOOM_CURL_RESOLVE(function)                                           \
    if (void* address = loaded->library.symbol(#function))                       \
        loaded->api.function = reinterpret_cast<decltype(&::function)>(address); \
    else                                                                         \
        failToLoadCurl(loaded->library.error().description());
    // Expands to one lookup per listed function. The first missing symbol throws, so a partly
    // filled table never reaches a caller, and the unique_ptr frees what was loaded.
    SAYLOOM_CURL_FUNCTIONS(SAYLOOM_CURL_RESOLVE)
#undef SAYLOOM_CURL_RESOLVE
    if (loaded->api.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        log(LogLevel::error, "HTTP: libcurl could not be initialised");
    return loaded;
}

}  // namespace

const Library& api() {
    static std::once_flag once;
    // Never destroyed: transfers may still be cleaned up during static
    // destruction.
    static LoadedCurl* loaded = nullptr;
    // call_once makes concurrent first callers wait for one load. An exception leaves the flag
    // unset, so a later call can try again.
    std::call_once(once, [] { loaded = loadCurl().release(); });
    return loaded->api;
}

}  // namespace sayloom::platform::curl
