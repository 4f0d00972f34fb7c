#include "Media/FFmpegLibrary.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Log.hpp"
#include "Base/SharedLibrary.hpp"
#include "Media/MediaError.hpp"
#include "Media/MediaLibraries.hpp"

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

// Thrown by the loading steps below; caught by `api()`, which remembers it.
struct LoadFailure {
    SharedLibraryError error;
};

SharedLibrary openLibrary(const char* soname) {
    auto library = SharedLibrary::open(soname);
    if (!library.isOpen()) throw LoadFailure{library.error()};
    return library;
}

void* resolveFunction(SharedLibrary& library, const char* name) {
    void* address = library.symbol(name);
    if (!address) throw LoadFailure{library.error()};
    return address;
}

// `opened` receives each library as it opens, so that the ones that did open
// stay when a later one fails: closing them would unload the memory their
// initialisers set up, and nothing would gain from it.
std::unique_ptr<LoadedLibraries> loadLibraries(std::vector<SharedLibrary>& opened) {
    for (const char* soname : sonames) opened.push_back(openLibrary(soname));
    Library api;
#define SAYLOOM_FFMPEG_RESOLVE(library, function) \
    api.function = reinterpret_cast<decltype(&::function)>(resolveFunction(opened[library], #function));
    SAYLOOM_FFMPEG_FUNCTIONS(SAYLOOM_FFMPEG_RESOLVE)
#undef SAYLOOM_FFMPEG_RESOLVE
    api.av_log_set_level(AV_LOG_ERROR);
    auto loaded = std::unique_ptr<LoadedLibraries>(
        new LoadedLibraries{{std::move(opened[avutil]), std::move(opened[swresample]), std::move(opened[avcodec]),
                             std::move(opened[avformat]), std::move(opened[avfilter])},
                            api});
    opened.clear();
    return loaded;
}

// The one attempt of the process. Libraries do not appear while a program
// runs: trying again at every use (every press of the hotkey) cost the loader's
// whole search and an error line each time, and changed nothing.
struct LoadState {
    std::mutex mutex;
    bool tried = false;
    std::optional<MediaLibrariesFailure> failure;
    // The libraries that opened before one failed.
    std::vector<SharedLibrary> openedBeforeFailure;
    // Never destroyed: objects that outlive static destruction may still free
    // FFmpeg frames and contexts through these functions.
    std::atomic<LoadedLibraries*> loaded = nullptr;
};

LoadState& loadState() {
    static auto* state = new LoadState;
    return *state;
}

}  // namespace

const Library& api() {
    auto& state = loadState();
    if (auto* loaded = state.loaded.load(std::memory_order_acquire)) return loaded->api;
    std::lock_guard guard(state.mutex);
    if (!state.tried) {
        state.tried = true;
        try {
            state.loaded.store(loadLibraries(state.openedBeforeFailure).release(), std::memory_order_release);
        } catch (const LoadFailure& failure) {
            log(LogLevel::error, "Cannot use FFmpeg: " + failure.error.description());
            std::string detail = failure.error.description();
            detail.pop_back();  // the error's own full stop; the media error adds one
            state.failure =
                MediaLibrariesFailure{failure.error.library, MediaError(MediaErrorCode::librariesUnavailable, detail)};
        }
    }
    if (state.failure) throw MediaException(state.failure->error);
    return state.loaded.load(std::memory_order_acquire)->api;
}

}  // namespace sayloom::platform::ffmpeg

namespace sayloom::platform {

std::optional<MediaLibrariesFailure> mediaLibrariesFailure() {
    auto& state = ffmpeg::loadState();
    std::lock_guard guard(state.mutex);
    return state.failure;
}

}  // namespace sayloom::platform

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
