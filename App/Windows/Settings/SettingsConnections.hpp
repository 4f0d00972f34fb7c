#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace sayloom {

/// Keeps subscriptions of different signal types alive together and ends them
/// all when it goes (or when cleared): a window's hold on the publishers it
/// follows.
class SettingsConnections {
public:
    template <typename Connection>
    void keep(Connection connection) {
        held_.push_back(std::make_shared<Connection>(std::move(connection)));
    }
    void clear() { held_.clear(); }

private:
    std::vector<std::shared_ptr<void>> held_;
};

}  // namespace sayloom
