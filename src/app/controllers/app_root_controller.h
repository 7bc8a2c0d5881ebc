#pragma once

#include "app/qml_ui_host.h"
#include "app/session/connection_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

class AppServices;
class DeviceFlows;

// The root of the window: runs the start-up sequence and chooses between the splash, the
// sign-in screen and the signed-in screen.
class AppRootController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")

    // Which screen fills the window.
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    // The start-up sequence has finished.
    Q_PROPERTY(bool ready READ ready NOTIFY screenChanged)
    // A session is held.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY screenChanged)
    // Why start-up could not read the secure store; shown on the sign-in form. Empty if none.
    Q_PROPERTY(QString startupError READ startupError NOTIFY screenChanged)
    Q_PROPERTY(tirvo::QmlUiHost *uiHost READ uiHost CONSTANT)
    // The signed-in session's connection; none while signed out.
    Q_PROPERTY(tirvo::ConnectionController *connection READ connection NOTIFY connectionChanged)

public:
    enum Screen {
        Splash,   // the start-up sequence runs
        SignIn,   // no session is held
        SignedIn, // a session is held
    };
    Q_ENUM(Screen)

    AppRootController(AppServices *services, QmlUiHost *uiHost, QString webSiteUrl, QObject *parent = nullptr);
    ~AppRootController() override;

    Screen screen() const { return !m_ready ? Splash : (m_signedIn ? SignedIn : SignIn); }
    bool ready() const { return m_ready; }
    bool signedIn() const { return m_signedIn; }
    QString startupError() const { return m_startupError; }
    QmlUiHost *uiHost() const { return m_uiHost; }
    AppServices *services() const { return m_services; }
    const QString &webSiteUrl() const { return m_webSiteUrl; }
    // The devices sheet and the device-limit flow for the main screen; none until set.
    DeviceFlows *deviceFlows() const { return m_deviceFlows ? m_deviceFlows : m_ownFlows.get(); }
    void setDeviceFlows(DeviceFlows *flows) { m_deviceFlows = flows; }

    // The session's connection, made as the session begins and started by the first that
    // shows or drives it; the main screen, the tray and the notifications follow it.
    ConnectionController *connection() const;

    // Starts the start-up sequence without waiting for it.
    void start();

    // A sign-in has completed.
    Q_INVOKABLE void onAuthChanged();
    // The signed-in screen has signed out.
    Q_INVOKABLE void onLogout();
    // The settings sheet over whichever screen shows (the tray's "Тохиргоо").
    Q_INVOKABLE void showSettings();

signals:
    void screenChanged();
    void connectionChanged();

private:
    QCoro::Task<> bootstrap();
    QCoro::Task<> syncDeviceHeaders();
    // Begins or ends the session's connection to match `m_signedIn`.
    void followSession();

    AppServices *m_services;
    QmlUiHost *m_uiHost;
    QString m_webSiteUrl;
    DeviceFlows *m_deviceFlows = nullptr;
    std::unique_ptr<DeviceFlows> m_ownFlows;
    bool m_ready = false;
    bool m_signedIn = false;
    QString m_startupError;
};

} // namespace tirvo
