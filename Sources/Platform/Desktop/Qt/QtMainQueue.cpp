#include "Desktop/QtMainQueue.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <chrono>

#include "Base/DispatchQueue.hpp"

namespace sayloom::platform {

namespace {

// Posts each task as a queued call on the application object, which lives on
// the loop's thread; Qt delivers queued calls from any thread in order.
class QtMainQueueBackend final : public MainQueue::Backend {
public:
    void post(Task task) override {
        QObject* context = QCoreApplication::instance();
        if (!context) return;
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    }

    void postAfter(Duration delay, Task task) override {
        QObject* context = QCoreApplication::instance();
        if (!context) return;
        // A timer belongs to the thread that starts it, so the loop's own
        // thread starts it; rounding up keeps work from running early.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(delay);
        QMetaObject::invokeMethod(
            context,
            [context, wait, task = std::move(task)]() mutable {
                QTimer::singleShot(wait, Qt::PreciseTimer, context, std::move(task));
            },
            Qt::QueuedConnection);
    }
};

}  // namespace

GLibOnTheMainLoop glibOnTheMainLoop() {
    auto* application = QCoreApplication::instance();
    if (!application) return GLibOnTheMainLoop::pumped;
    auto* dispatcher = QAbstractEventDispatcher::instance(application->thread());
    return dispatcher && dispatcher->inherits("QEventDispatcherGlib") ? GLibOnTheMainLoop::qt
                                                                      : GLibOnTheMainLoop::notTurned;
}

void installQtMainQueue() {
    MainQueue::adoptCurrentThread();
    MainQueue::setBackend(std::make_shared<QtMainQueueBackend>());
}

}  // namespace sayloom::platform
