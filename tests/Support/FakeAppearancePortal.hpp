#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>

namespace sayloom::test {

/// The desktop portal's Settings interface as far as the appearance goes:
/// owns "org.freedesktop.portal.Desktop" on the bus it is given (a private
/// test bus), answers "Read" of org.freedesktop.appearance "color-scheme"
/// with the scheme set (0 no preference, 1 dark, 2 light; the value wrapped
/// in two variants as older portals do), and announces each change through
/// SettingChanged as the portal does. Other settings are "not found".
/// Main thread; the connection must stay open while this lives.
class FakeAppearancePortal : public QDBusVirtualObject {
public:
    FakeAppearancePortal(QDBusConnection bus, unsigned scheme);
    ~FakeAppearancePortal() override;

    /// Whether the object and the name were taken on the bus.
    bool registered() const { return registered_; }
    /// Sets the scheme and emits SettingChanged.
    void change(unsigned scheme);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString&) const override { return {}; }

private:
    QDBusConnection bus_;
    unsigned scheme_;
    bool registered_ = false;
};

}  // namespace sayloom::test
