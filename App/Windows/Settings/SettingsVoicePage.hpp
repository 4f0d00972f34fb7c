#pragma once

#include <vector>

#include "Settings/SettingsStore.hpp"
#include "Windows/Settings/SettingsConnections.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QGraphicsOpacityEffect;
class QToolButton;

namespace sayloom {

class SettingsView;

/// An engine card: a selection header (mark, title, subtitle) over its
/// content, on the raised surface with a 1.5-point outline in the horizon
/// colour when selected, else a hairline. A card that is not enabled is drawn
/// at 0.55 opacity and its header ignores clicks.
class SelectableEngineCard : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QString title;
        QString subtitle;
        bool isEnabled = true;
        /// Shown under the header, indented; the card takes it over.
        QWidget* content = nullptr;
    };
    static constexpr double disabledOpacity = 0.55;

    explicit SelectableEngineCard(Options options, QWidget* parent = nullptr);

    MarkedChoiceButton* header() const { return header_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    /// The card's opacity: 1, or 0.55 when not enabled.
    double opacity() const;
    /// The outline's width in points.
    double borderWidth() const { return selected_ ? 1.5 : 1.0; }
    void restyle();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MarkedChoiceButton* header_ = nullptr;
    QGraphicsOpacityEffect* dimming_ = nullptr;
    bool selected_ = false;
};

/// The Voice and models page: the two engine cards (this computer's local
/// engines, which need Apple silicon and so are never enabled on Linux, and
/// the cloud with its preset picker) and the microphone row. Every control
/// shows the store's value, follows its changes and writes only on the
/// user's action. Main thread only.
class SettingsVoicePage : public SettingsPage {
    Q_OBJECT

public:
    SettingsVoicePage(SettingsView& view, QWidget* parent = nullptr);

    SelectableEngineCard* thisMacCard() const { return thisMacCard_; }
    SelectableEngineCard* proCloudCard() const { return proCloudCard_; }
    /// The preset segments, `balanced` first.
    std::vector<QAbstractButton*> presetSegments() const;
    QComboBox* microphonePicker() const { return microphones_; }
    QToolButton* refreshButton() const { return refresh_; }

    void refresh() override;

private:
    QWidget* buildCloudContent();
    QWidget* buildMicrophoneRow();
    void showEngine(EngineChoice choice);
    void showPreset(CloudPreset preset);
    void showMicrophones(const std::vector<AudioInputDevice>& devices, const std::string& selected);

    SettingsView& view_;
    SettingsStore& store_;
    SelectableEngineCard* thisMacCard_ = nullptr;
    SelectableEngineCard* proCloudCard_ = nullptr;
    QButtonGroup* presets_ = nullptr;
    QComboBox* microphones_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* microphoneLabel_ = nullptr;
    SettingsConnections connections_;
};

}  // namespace sayloom
