#pragma once

#include <QColor>
#include <QString>

#include <string>
#include <string_view>

#include "Localization/SLLocalization.hpp"

namespace sayloom {

/// The English text of a localization key as a QString, for a label or a
/// button. Any thread; an unknown key gives what SLLocalization::text gives.
inline QString qText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }

/// A UTF-8 text as a QString.
inline QString q(const std::string& text) { return QString::fromStdString(text); }

/// The same as `qText`, for the windows that name their keys as C strings.
inline QString localized(const char* key) { return q(SLLocalization::text(key)); }

/// A colour as a style sheet writes it ("#AARRGGBB", alpha kept). Any thread.
inline QString css(const QColor& color) { return color.name(QColor::HexArgb); }

}  // namespace sayloom
