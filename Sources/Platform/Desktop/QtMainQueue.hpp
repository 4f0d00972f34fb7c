#pragma once

namespace sayloom::platform {

/// Makes the toolkit's event loop the process's main queue: work sent to
/// `MainQueue::shared()` from any thread runs on the loop's thread while the
/// loop runs, delayed work after its delay, and work already waiting moves
/// over in order. Call once, on the thread that made the application object,
/// after it exists; that thread becomes the main thread. Work still queued
/// when the application object goes is dropped.
void installQtMainQueue();

}  // namespace sayloom::platform
