#pragma once

#include "app/stage_look.h"

#include <QCoro/QCoroTask>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>

#include <memory>

namespace tirvo {

class AppRootController;
class ConnectionController;
class DesktopNotifier;
class VpnService;

// The client's place on the desktop around its one window: the tray icon with the state and
// a menu, the window that hides to the tray instead of quitting while a tray is there, the
// question before quitting with a tunnel up, and notifications of the tunnel while the
// window is hidden. It follows the session's connection alone, not the window: the tray's
// toggle works whether or not the main screen is built, and a stage shows in the tray as it
// shows on the screen (StageLook). Without a session there is no tunnel to show.
class DesktopShell : public QObject
{
    Q_OBJECT

public:
    // The states the tray tells apart.
    using TrayState = StageLook::TrayState;

    // `trayAvailable`: whether the desktop shows tray icons (QSystemTrayIcon's answer, unless
    // a test says otherwise). Without one, closing the window quits as it always did.
    DesktopShell(AppRootController *root, QWindow *window, DesktopNotifier *notifier, bool trayAvailable,
                 QObject *parent = nullptr);
    ~DesktopShell() override;

    // What the tray shows now: the stage's state, unless the kill switch blocks or the
    // service is lost.
    TrayState state() const;
    // The tray's first line: "Холбогдоогүй", "Холбогдож байна…", "Холбогдсон: <server>",
    // "Интернэт хаалттай", or that the service cannot be reached.
    QString stateLine() const;

    // The tray menu, in order: the state line (inert), connect or disconnect (while blocking,
    // "Салгах" lifts the block; while the service is lost, try again), open the window, the
    // settings, close the program. Made with the tray, or when first asked for: without a tray, no widget
    // (and no widget style) is ever made.
    QMenu *menu();
    QAction *stateAction() const { return m_stateAction; }
    QAction *toggleAction() const { return m_toggleAction; }
    QAction *openAction() const { return m_openAction; }
    QAction *settingsAction() const { return m_settingsAction; }
    QAction *quitAction() const { return m_quitAction; }
    const QSystemTrayIcon &trayIcon() const { return m_tray; }

    // Brings the window to the front (from the tray, or asked by a second launch).
    void showWindow();
    // Quits, first asking whether to disconnect when a tunnel is up.
    void quit();
    QCoro::Task<> quitTask();

    // Whether the user cannot see the window: hidden to the tray or minimised.
    bool windowHidden() const;

    static constexpr auto kTitle = "TIRVO VPN";

signals:
    // The application is to end now (the default quits the event loop).
    void quitRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A notification of the desktop: its service's, else the tray icon's message.
    bool canNotify() const;
    void notify(const QString &body, bool replaceLast);
    void onConnectionChanged();
    void onStage(TunnelStage stage);
    void onTunnelCut(const QString &message);
    void refresh();
    // The connection's stage; a tunnel that is down while there is no session.
    TunnelStage stage() const;
    VpnService *vpn() const;

    QPointer<AppRootController> m_root;
    QPointer<QWindow> m_window;
    DesktopNotifier *m_notifier;
    bool m_trayAvailable;
    QPointer<ConnectionController> m_connection;
    QList<QMetaObject::Connection> m_connectionWatches;

    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon m_tray;
    QAction *m_stateAction;
    QAction *m_toggleAction;
    QAction *m_openAction;
    QAction *m_settingsAction;
    QAction *m_quitAction;
    QIcon m_icons[4];

    TunnelStage m_stage = TunnelStage::Disconnected; // the last one the notifications saw
    bool m_wasUp = false;         // connected since the tunnel was last down
    bool m_stopAsked = false;     // the coming Disconnected was asked for
    bool m_cutExplained = false;  // the screen has said why the tunnel was cut
    bool m_dropShown = false;     // a drop notification is the last one shown
    bool m_quitting = false;
};

} // namespace tirvo
