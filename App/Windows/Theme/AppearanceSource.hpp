#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "Windows/Theme/SLTheme.hpp"

class QDBusPendingCallWatcher;
class QDBusMessage;
class QPalette;

namespace sayloom {

/// Tells the windows whether the desktop is in dark or light appearance. Qt 6.4
/// has no colour-scheme call, so the answer comes from the desktop portal's
/// "color-scheme" setting (org.freedesktop.portal.Settings, namespace
/// org.freedesktop.appearance: 1 prefers dark, 2 prefers light), read once
/// asynchronously and then followed through its SettingChanged signal; while
/// the portal has not answered, has no preference or is missing, the
/// application palette's lightness decides.
///
/// Each change sets `SLTheme::appearance()`, repaints every widget and emits
/// `appearanceChanged`, so open windows follow without reopening. The
/// application palette is set from the palette's colours too (`themePalette`),
/// from the start: controls no window styles itself (push buttons, fields,
/// scroll bars, dialogs) then follow as well, drawn by the theme's style
/// (`ThemeStyle`), installed here too. The desktop's own palette, as it was
/// when this was made, is the one whose lightness decides.
/// Main thread only; a QApplication must exist.
class AppearanceSource : public QObject {
    Q_OBJECT

public:
    /// Follows the portal on `bus` (the session bus in the application, a
    /// private bus in tests). Sets the palette's answer at once.
    explicit AppearanceSource(QDBusConnection bus, QObject* parent = nullptr);

    /// The application's source, on the session bus, made on first use.
    static AppearanceSource& shared();

    Appearance appearance() const { return appearance_; }

    /// The appearance a portal value gives: 1 dark, 2 light, 0 (no
    /// preference) or no value the palette's lightness; any other value
    /// light.
    static Appearance appearanceFor(std::optional<unsigned> colorScheme, const QPalette& palette);
    /// The application palette of `appearance`, from `SLTheme`'s colours.
    static QPalette themePalette(Appearance appearance);

Q_SIGNALS:
    void appearanceChanged(sayloom::Appearance appearance);

private Q_SLOTS:
    void settingChanged(const QDBusMessage& message);
    void readFinished(QDBusPendingCallWatcher* call);

private:
    void apply(std::optional<unsigned> colorScheme);

    QDBusConnection bus_;
    Appearance appearance_ = Appearance::light;
    std::unique_ptr<QPalette> desktopPalette_;
    bool paletteApplied_ = false;
};

}  // namespace sayloom
