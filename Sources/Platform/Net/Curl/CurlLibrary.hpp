#pragma once

// The libcurl functions the HTTP layer and the cloud API's address parsing
// call, resolved at run time. The program does not link libcurl: it and the
// ~25 libraries it pulls in (TLS, Kerberos, LDAP, SSH, RTMP…) would otherwise
// be loaded and mapped at every start, though nothing is sent until a
// recording is transcribed or a service is asked.

#include <curl/curl.h>

namespace sayloom::platform::curl {

/// Each function called, in no particular order. A call to one not listed here
/// fails to link, since libcurl is not.
#define SAYLOOM_CURL_FUNCTIONS(X) \
    X(curl_easy_cleanup)          \
    X(curl_easy_getinfo)          \
    X(curl_easy_init)             \
    X(curl_easy_setopt)           \
    X(curl_easy_strerror)         \
    X(curl_free)                  \
    X(curl_global_init)           \
    X(curl_multi_add_handle)      \
    X(curl_multi_cleanup)         \
    X(curl_multi_info_read)       \
    X(curl_multi_init)            \
    X(curl_multi_perform)         \
    X(curl_multi_poll)            \
    X(curl_multi_remove_handle)   \
    X(curl_multi_wakeup)          \
    X(curl_slist_append)          \
    X(curl_slist_free_all)        \
    X(curl_url)                   \
    X(curl_url_cleanup)           \
    X(curl_url_get)               \
    X(curl_url_set)

/// The resolved functions, each member named and typed as libcurl declares it.
struct Library {
#define SAYLOOM_CURL_MEMBER(function) decltype(&::function) function = nullptr;
    SAYLOOM_CURL_FUNCTIONS(SAYLOOM_CURL_MEMBER)
#undef SAYLOOM_CURL_MEMBER
};

/// The libcurl functions, from any thread. The first call opens the library
/// the build linked against before (by its exact soname, found by the build),
/// resolves every function above and runs `curl_global_init` (a failure of
/// which is logged, as libcurl then still works without its optional parts);
/// the library stays for the life of the process. When the library or one of
/// the functions is missing it logs why and throws `HttpError` (unknown, with
/// the loader's text as its detail), and the next call tries again.
const Library& api();

}  // namespace sayloom::platform::curl
