#pragma once

#include <QObject>
#include <QSettings>
#include <QtQml/qqmlregistration.h>

#include <memory>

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

public:
    // `store`: where the values live; the user's own settings when none is given.
    explicit UserSettings(std::unique_ptr<QSettings> store = nullptr, QObject *parent = nullptr);
    ~UserSettings() override;

    bool killSwitch() const;
    void setKillSwitch(bool on);

signals:
    void killSwitchChanged();

private:
    std::unique_ptr<QSettings> m_store;
};

} // namespace tirvo
