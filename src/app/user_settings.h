#pragma once

#include "core/services/autostart.h"

#include <QObject>
#include <QSettings>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tirvo {


// What the user chose for this client, kept per user (QSettings: ~/.config on Linux, the
// registry on Windows) and read again at every start.
class UserSettings : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made once by the application's services")

    // Block traffic outside the tunnel when it drops without being asked. On unless the user
    // turned it off.
    Q_PROPERTY(bool killSwitch READ killSwitch WRITE setKillSwitch NOTIFY killSwitchChanged)
    // Start with the desktop session, hidden in the tray. What the desktop's own entry says:
    // removed or hidden there, it is off here too.
    Q_PROPERTY(bool startWithDesktop READ startWithDesktop WRITE setStartWithDesktop NOTIFY startWithDesktopChanged)
    // Whether this system has a way to start the client with the session.
    Q_PROPERTY(bool canStartWithDesktop READ canStartWithDesktop CONSTANT)
    // Connect to the chosen server once the main screen is ready after a start.
    Q_PROPERTY(bool connectWhenStarted READ connectWhenStarted WRITE setConnectWhenStarted NOTIFY connectWhenStartedChanged)
    // The server picker's order (ServerSortModel::Order as a number).
    Q_PROPERTY(int serverOrder READ serverOrder WRITE setServerOrder NOTIFY serverOrderChanged)

public:
    // `store`: where the values live; the user's own settings when none is given.
    // `autostart`: the desktop's start-up entry; none where there is no such thing.
    explicit UserSettings(std::unique_ptr<QSettings> store = nullptr, std::unique_ptr<Autostart> autostart = nullptr,
                          QObject *parent = nullptr);
    ~UserSettings() override;

    bool killSwitch() const;
    void setKillSwitch(bool on);
    bool startWithDesktop() const;
    void setStartWithDesktop(bool on);
    bool canStartWithDesktop() const { return m_autostart != nullptr; }
    bool connectWhenStarted() const;
    void setConnectWhenStarted(bool on);
    int serverOrder() const;
    void setServerOrder(int order);
    // The server the user last connected to (the start's connect goes there again); none
    // before the first connection.
    std::optional<qint64> lastServerId() const;
    void setLastServerId(qint64 id);

    static QString autostartFailedText();

signals:
    void killSwitchChanged();
    void startWithDesktopChanged();
    void connectWhenStartedChanged();
    void serverOrderChanged();
    // A choice could not be carried out; `message` is for the user.
    void failed(const QString &message);

private:
    // Each setting is read strictly as its type: a value of any other shape (hand-edited,
    // damaged, from another version) gives the setting's default, never a guess.
    // A bool: a real one, or the text "true" or "false".
    bool flag(const char *key, bool fallback) const;
    // A whole number from `min` to `max`: a real one, or its decimal text. None otherwise.
    std::optional<qint64> integer(const char *key, qint64 min, qint64 max) const;
    void write(const char *key, const QVariant &value);

    std::unique_ptr<QSettings> m_store;
    std::unique_ptr<Autostart> m_autostart;
};

} // namespace tirvo
