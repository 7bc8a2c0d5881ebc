#pragma once

#include "platform/desktop_notifier.h"

#include <QDBusConnection>

#include <optional>
#include <utility>

namespace tirvo {

// The freedesktop.org notification service (org.freedesktop.Notifications) on the session
// bus. Calls never wait: a service that is missing or slow costs the window nothing. The bus
// is reached with the first notification, not at start-up.
class FreedesktopNotifier final : public DesktopNotifier
{
    Q_OBJECT

public:
    // `bus`: the session bus when none is given.
    explicit FreedesktopNotifier(std::optional<QDBusConnection> bus = std::nullopt, QObject *parent = nullptr);

    void notify(const QString &title, const QString &body, bool replaceLast) override;

    static constexpr auto kService = "org.freedesktop.Notifications";
    static constexpr auto kPath = "/org/freedesktop/Notifications";
    static constexpr auto kInterface = "org.freedesktop.Notifications";
    // The application's icon, by its name in the icon theme.
    static constexpr auto kIconName = "tirvo-vpn";
    // How long a notification stays on screen, in milliseconds.
    static constexpr int kTimeoutMs = 6000;

private:
    void send(const QString &title, const QString &body, quint32 replacesId);

    QDBusConnection &bus();

    std::optional<QDBusConnection> m_bus;
    quint32 m_lastId = 0; // the service's id of the last notification shown; 0 before
    int m_inFlight = 0;   // calls not answered yet
    std::optional<std::pair<QString, QString>> m_queued; // waits to replace the one in flight
};

} // namespace tirvo
