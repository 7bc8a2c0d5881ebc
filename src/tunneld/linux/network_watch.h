#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace tirvo::tunneld {

// Tells when the machine's network changed: links, addresses and routes, from the kernel's
// own announcements (rtnetlink), with nothing polled. A burst of changes (an interface going
// with its addresses and routes) is told once, a moment after it ends, and a burst that does
// not end (router advertisements every few milliseconds, another program's addresses coming
// and going) at most a second after it began; announcements the kernel could not deliver
// (its queue overflowed while the helper was stopped) count as a change too.
class NetworkWatch : public NetworkChanges
{
    Q_OBJECT

public:
    explicit NetworkWatch(QObject *parent = nullptr);
    ~NetworkWatch() override;

    // False when the kernel's announcements cannot be had; the helper then runs without them.
    bool start() override;
    void stop();
    bool watching() const { return bool(m_notifier); }


    // Quiet this long after an announcement: the burst has ended.
    static constexpr int kSettleMs = 150;
    // Told at the latest this long after a burst's first announcement, whatever follows it;
    // the next announcement begins a new burst.
    static constexpr int kLongestWaitMs = 1000;

private:
    void drain();

    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace tirvo::tunneld
