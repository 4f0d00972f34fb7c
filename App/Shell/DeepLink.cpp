/*
 * Parses a link with QUrl and maps its lower-cased host and path to an action.
 */
#include "Shell/DeepLink.hpp"

#include <QString>
#include <QUrl>

namespace sayloom {

std::optional<DeepLink> parseDeepLink(std::string_view url) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    // Text without a scheme yields an empty one and is rejected here too.
    if (parsed.scheme().toLower() != QStringLiteral("sayloom")) {
        return std::nullopt;
    }
    DeepLink link;
    link.host = parsed.host().toLower().toStdString();
    link.path = parsed.path().toLower().toStdString();
    if (link.host == "settings" || (link.host == "open" && link.path == "/settings")) {
        link.action = DeepLinkAction::openSettings;
    } else if (link.host == "replacements" || (link.host == "open" && link.path == "/replacements")) {
        link.action = DeepLinkAction::openReplacements;
    }
    return link;
}

}  // namespace sayloom
