#include "Media/FFmpegLibrary.hpp"

#include <array>
#include <memory>
#include <mutex>

#include "Base/Log.hpp"
#include "Base/SharedLibrary.hpp"
#include "Media/MediaError.hpp"

namespace sayloom::platform::ffmpeg {

namespace {

// In the order they depend on one another.
enum LibraryIndex { avutil, swresample, avcodec, avformat, avfilter, libraryCount };

const std::array<const char*, libraryCount> sonames = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
    "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR),
};

struct LoadedLibraries {
    std::array<SharedLibrary, libraryCount> libraries;
    Library api;
};

[[noreturn]] void failToLoad(const SharedLibraryError& error) {
    log(LogLevel::error, "Cannot use FFmpeg: " + error.description());
    std::string detail = error.description();
    detail.pop_back();  // the error's own full stop; the media error adds one
    throw MediaException(MediaErrorCode::librariesUnavailable, detail);
}

SharedLibrary openLibrary(const char* soname) {
    auto library = SharedLibrary::open(soname);
    if (!library.isOpen()) failToLoad(library.error());
    return library;
}

void* resolveFunction(SharedLibrary& library, const char* name) {
    void* address = library.symbol(name);
    if (!address) failToLoad(library.error());
    return address;
}

std::unique_ptr<LoadedLibraries> loadLibraries() {
    auto loaded = std::unique_ptr<LoadedLibraries>(new LoadedLibraries{
        {openLibrary(sonames[avutil]), openLibrary(sonames[swresample]), openLibrary(sonames[avcodec]),
         openLibrary(sonames[avformat]), openLibrary(sonames[avfilter])},
        {}});
#define SAYLOOM_FFMPEG_RESOLVE(library, function) \
    loaded->api.function =                        \
        reinterpret_cast<decltype(&::function)>(resolveFunction(loaded->libraries[library], #function));
    SAYLOOM_FFMPEG_FUNCTIONS(SAYLOOM_FFMPEG_RESOLVE)
#undef SAYLOOM_FFMPEG_RESOLVE
    loaded->api.av_log_set_level(AV_LOG_ERROR);
    return loaded;
}

}  // namespace

const Library& api() {
    static std::once_flag once;
    // Never destroyed: objects that outlive static destruction may still free
    // FFmpeg frames and contexts through these functions.
    static LoadedLibraries* loaded = nullptr;
    std::call_once(once, [] { loaded = loadLibraries().release(); });
    return loaded->api;
}

}  // namespace sayloom::platform::ffmpeg

#if defined(__SANITIZE_ADDRESS__)
#define SAYLOOM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SAYLOOM_LEAK_CHECKED 1
#endif
#endif
#ifdef SAYLOOM_LEAK_CHECKED
// The leak checker's default suppressions, in sanitizer builds of every
// program that can load FFmpeg. libavformat pulls in libsrt, whose static
// initialiser keeps one small object as thread-specific data of the thread
// that loads it: once FFmpeg is opened by a worker thread that later ends, as
// it now is, the object has no owner left. It is made once per process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsrt-gnutls.so\n"; }
#endif
