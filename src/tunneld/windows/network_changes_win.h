#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QObject>

namespace tirvo::tunneld::win {

// Tells when the machine's network changed: routes and interfaces (IPv4 and IPv6), from IP
// Helper's own notifications (NotifyRouteChange2, NotifyIpInterfaceChange), with nothing
// polled. They come on a thread of the system's; each is handed to this object's thread and
// only counted there. A burst (an adapter going with its routes) is told once, a moment after
// it ends, and a burst that does not end at most a second after it began, as on Linux.
class WindowsNetworkChanges : public NetworkChanges
{
    Q_OBJECT

public:
    explicit WindowsNetworkChanges(QObject *parent = nullptr);
    // Cancels the notifications; the system waits for a callback still running to return.
    ~WindowsNetworkChanges() override;

    // False when the notifications cannot be had; the service then runs without them.
    bool start() override;
    void stop();
    bool watching() const { return m_watching; }

    // Quiet this long after a notification: the burst has ended.
    static constexpr int kSettleMs = 200;
    // Told at the latest this long after a burst's first notification.
    static constexpr int kLongestWaitMs = 1000;

private:
    // Kept apart from the handles: a system may hand out a null one for a registration that holds.
    bool m_watching = false;
    void *m_routes = nullptr;     // the notifications' handles
    void *m_interfaces = nullptr;
};

} // namespace tirvo::tunneld::win
