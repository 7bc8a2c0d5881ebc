/*
 * Sends notifications over D-Bus and remembers the id each successful reply brings, so that a
 * later one can replace it. `notify` either sends at once or parks the text in `m_queued` while a
 * call is unanswered. The reply handler in `send` then sends the parked text with the newest id.
 */
#include "platform/freedesktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>

namespace tirvo {

std::unique_ptr<DesktopNotifier> DesktopNotifier::system(QObject *parent)
{
    return std::make_unique<FreedesktopNotifier>(std::nullopt, parent);
}

FreedesktopNotifier::FreedesktopNotifier(std::optional<QDBusConnection> bus, QObject *parent)
    : DesktopNotifier(parent), m_bus(std::move(bus))
{
}

QDBusConnection &FreedesktopNotifier::bus()
{
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    return *m_bus;
}

void FreedesktopNotifier::notify(const QString &title, const QString &body, bool replaceLast)
{
    if (!bus().isConnected())
        return;
    // The one to replace has not been given its id yet: this one follows when it has.
    if (replaceLast && m_inFlight > 0) {
        // There is one slot, so a newer replacement overwrites a waiting one and only the latest
        // text is shown.
        m_queued = {title, body};
        return;
    }
    // An id of 0 tells the service to open a new notification.
    send(title, body, replaceLast ? m_lastId : 0);
}

void FreedesktopNotifier::send(const QString &title, const QString &body, quint32 replacesId)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    const QVariantMap hints{
            {QStringLiteral("desktop-entry"), QStringLiteral("tirvo-vpn")},
            {QStringLiteral("category"), QStringLiteral("network")},
    };
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    call << QGuiApplication::applicationDisplayName() << replacesId << QString::fromLatin1(kIconName) << title << body
         << QStringList() << hints << qint32(kTimeoutMs);
    ++m_inFlight;
    // The notifier owns the watcher, so destroying the notifier also ends the callback.
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        const QDBusPendingReply<quint32> reply = *finished;
        finished->deleteLater();
        --m_inFlight;
        // A failed call keeps the previous id.
        if (!reply.isError())
            m_lastId = reply.value();
        // Calls without `replaceLast` can overlap, so the queued text waits until all of them are
        // answered.
        if (m_queued && m_inFlight == 0) {
            const auto [queuedTitle, queuedBody] = *std::exchange(m_queued, std::nullopt);
            send(queuedTitle, queuedBody, m_lastId);
        }
    });
}

} // namespace tirvo
