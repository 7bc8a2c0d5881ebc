#pragma once

#include "core/utils/errors.h"
#include "protocol/helper_protocol.h" // TunnelStage and its names

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace tirvo {

// A failure reported by the tunnel controller. Its text is shown to the user as it stands.
class TunnelError : public Error
{
public:
    explicit TunnelError(QString message) : m_message(std::move(message)) { }
    const QString &message() const { return m_message; }
    QString text() const override { return m_message; }

private:
    QString m_message;
};

// The platform's WireGuard tunnel controller. One per process.
class TunnelController : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Completes when the controller is ready to start tunnels on `interfaceName`.
    virtual QCoro::Task<> initialize(QString interfaceName, QString displayName) = 0;

    // False when the tunnel failed to start; progress after that arrives as stages.
    virtual QCoro::Task<bool> start(QString serverAddress, QString config,
                                    QString providerBundleIdentifier) = 0;

    // Completes when the request to stop has been taken; Disconnected follows as a stage.
    // `keepBlocking`: the client stops on its own, not the user (the device's session ended):
    // a kill switch that guarded the tunnel stays and blocks, as after a drop.
    virtual QCoro::Task<> stop(bool keepBlocking) = 0;

    // Tries to reach the tunnel again now, after controllerLost; fails with the controller's
    // error while it cannot. Nothing to do for a controller that never loses its way.
    virtual QCoro::Task<> reach() { co_return; }

    // Whether the tunnels started from now on hold traffic outside the tunnel back when they
    // drop without being asked (the kill switch). A controller without one ignores it.
    void setKillSwitch(bool on) { m_killSwitch = on; }
    bool killSwitch() const { return m_killSwitch; }
    // The kill switch holds traffic back now: the tunnel dropped unasked, and the user has
    // neither connected again nor disconnected.
    bool blocking() const { return m_blocking; }
    // The controller cannot reach the tunnel (from controllerLost until it reports a stage
    // again): what the tunnel does is unknown meanwhile; it may well still be up.
    bool lost() const { return m_lost; }

signals:
    void stageChanged(tirvo::TunnelStage stage);
    // "downloadSpeed" and "uploadSpeed": receive and send rates in KiB/s, numbers or
    // texts holding numbers. Other keys may be present.
    void trafficSnapshot(const QVariantMap &snapshot);
    void trafficFailed(const QString &message);
    // The controller lost its way to the tunnel (a helper process that went away): no stage
    // is reported meanwhile (the last one may no longer be true), and the tunnel's true state
    // follows when the controller reaches it again (controllerBack, then a stage). `message`
    // is for the user.
    void controllerLost(const QString &message);
    void controllerBack();
    void blockingChanged(bool blocking);

protected:
    void setLost(bool lost, const QString &message = {})
    {
        if (m_lost == lost)
            return;
        m_lost = lost;
        if (lost)
            emit controllerLost(message);
        else
            emit controllerBack();
    }
    void setBlocking(bool blocking)
    {
        if (m_blocking != blocking) {
            m_blocking = blocking;
            emit blockingChanged(blocking);
        }
    }

private:
    bool m_killSwitch = false;
    bool m_blocking = false;
    bool m_lost = false;
};

} // namespace tirvo
