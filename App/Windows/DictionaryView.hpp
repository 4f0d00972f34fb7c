#pragma once

#include <QWidget>

namespace sayloom {

class SettingsStore;

/// The dictionary window's content over the settings store; every edit goes
/// through the settings store. Main thread only.
class DictionaryView : public QWidget {
    Q_OBJECT

public:
    /// The store must outlive the view.
    explicit DictionaryView(SettingsStore& settingsStore, QWidget* parent = nullptr);
};

}  // namespace sayloom
