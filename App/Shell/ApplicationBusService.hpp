#pragma once

#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace sayloom {

/// The running application on the session bus: it owns the name
/// "com.tollivar.Sayloom" and exports `org.freedesktop.Application` at
/// "/com/tollivar/Sayloom", through which the desktop (and a second start of
/// the program) hands it `sayloom://` links and activation requests.
///
/// Main thread only; the handlers run on the main thread, in the order the
/// requests arrive (links a turn of the loop later, see `handleOpen`).
class ApplicationBusService : public QObject {
    Q_OBJECT

public:
    static constexpr const char* serviceName = "com.tollivar.Sayloom";
    static constexpr const char* objectPath = "/com/tollivar/Sayloom";

    struct Handlers {
        /// The links of one `Open` call, in their order.
        std::function<void(const std::vector<std::string>& uris)> open;
        std::function<void()> activate;
    };

    explicit ApplicationBusService(Handlers handlers, QObject* parent = nullptr);

    /// How claiming the name ended.
    enum class Registration {
        /// This process owns the name and serves the object.
        registered,
        /// Another process owns the name: an instance runs already.
        heldByAnotherProcess,
        /// No session bus, or the bus refused for another reason.
        failed,
    };

    /// Exports the object and claims the name on the session bus, without
    /// waiting in the name's queue. Every outcome but `registered` is logged
    /// (one WARN line naming the reason); the object is not left exported.
    Registration registerOnSessionBus();
    /// The same on `bus` (a test's private bus).
    Registration registerOn(QDBusConnection bus);

    /// From a second start: hands `uris` to the instance that owns the name, in
    /// one `Open` call that keeps their order, or activates that instance
    /// (`Activate`) when there are none. True when that instance answered
    /// within `limit`; false when none runs or it failed to answer.
    static bool handOver(const std::vector<std::string>& uris, std::chrono::milliseconds limit);

    /// The arguments that are links of the application's scheme, in order.
    static std::vector<std::string> linksAmong(const std::vector<std::string>& arguments);

    /// Takes the links of one `Open` call. They reach the `open` handler on a
    /// later turn of the main loop, together with those of every call that
    /// arrived meanwhile, each link once (first arrival order): a flood of
    /// calls answers each at once and opens its window once.
    void handleOpen(const std::vector<std::string>& uris);
    void handleActivate();

private:
    void deliverPendingLinks();

    Handlers handlers_;
    std::vector<std::string> pendingLinks_;
    std::unordered_set<std::string> pendingSet_;
    bool deliveryScheduled_ = false;
};

}  // namespace sayloom
