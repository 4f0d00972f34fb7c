#pragma once

class QColor;
class QMessageBox;
class QPushButton;

namespace sayloom {

/// What an alert tells: each kind has its symbol and its colour.
enum class AlertKind { warning, critical, information };

/// Draws `box` as the application's alerts look. Its symbol is the shipped
/// one of `kind` ("exclamationmark.triangle.fill" in `signalWarning`,
/// "xmark.octagon.fill" in `signalLive`, "info.circle.fill" in
/// `fgSecondary`), drawn sharp at the screen's scale and tinted again when the
/// appearance switches, instead of the style's stock bitmap; its name is kept
/// in the box's "symbolName" property. The message is laid out wide enough
/// that a sentence of it takes a line or two rather than four or five short
/// ones (between 300 and 460 pixels). Call once the texts are set. Main thread.
void applyAlertLook(QMessageBox& box, AlertKind kind);

/// The fill of a destructive button: the live signal's red, a shade darker
/// so that its white label reads at 4.8:1, in both appearances.
QColor destructiveFill();
/// Draws `button` as the desktop draws a destructive action: its white label
/// on `destructiveFill()`, so it stands apart from the safe choice beside it.
void drawAsDestructive(QPushButton& button);

}  // namespace sayloom
