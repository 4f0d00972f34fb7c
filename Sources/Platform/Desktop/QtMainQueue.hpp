#pragma once

namespace sayloom::platform {

/// Makes the toolkit's event loop the process's main queue: work sent to
/// `MainQueue::shared()` from any thread runs on the loop's thread while the
/// loop runs, delayed work after its delay, and work already waiting moves
/// over in order. Call once, on the thread that made the application object,
/// after it exists; that thread becomes the main thread. Work still queued
/// when the application object goes is dropped.
void installQtMainQueue();

/// What turns GLib's default main context on the main thread, which carries
/// the answers of GLib-based clients (libsecret): Qt's event loop when it runs
/// on GLib's dispatcher, which Debian's Qt does; nothing when Qt runs its own
/// (`QT_NO_GLIB=1`); and, without any Qt application object, the pumped main
/// loop of the tool and the tests, which such a client asks to turn it.
enum class GLibOnTheMainLoop { qt, notTurned, pumped };
GLibOnTheMainLoop glibOnTheMainLoop();

}  // namespace sayloom::platform
