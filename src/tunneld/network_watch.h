#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace tirvo::tunneld {

// Tells when the machine's network changed: links, addresses and routes, from the kernel's
// own announcements (rtnetlink), with nothing polled. A burst of changes (an interface going
// with its addresses and routes) is told once, a moment after it ends; announcements the
// kernel could not deliver (its queue overflowed while the helper was stopped) count as a
// change too.
class NetworkWatch : public QObject
{
    Q_OBJECT

public:
    explicit NetworkWatch(QObject *parent = nullptr);
    ~NetworkWatch() override;

    // False when the kernel's announcements cannot be had; the helper then runs without them.
    bool start();
    void stop();
    bool watching() const { return bool(m_notifier); }

    static constexpr int kSettleMs = 150;

signals:
    void changed();

private:
    void drain();

    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_settle;
};

} // namespace tirvo::tunneld
