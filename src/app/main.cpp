// TIRVO VPN: sign in, pick a server and switch a WireGuard tunnel on and off.
#include "app/app_setup.h"
#include "app/session/app_services.h"
#include "app/controllers/app_root_controller.h"
#include "app/shell/desktop_shell.h"
#include "app/qml_ui_host.h"
#include "app/single_instance.h"
#include "app/startup_marks.h"
#include "core/build_settings.h"
#include "platform/desktop_notifier.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstring>

Q_IMPORT_QML_PLUGIN(TirvoPlugin)

int main(int argc, char *argv[])
{
    // Answered before any window system is asked for, so it works on a machine without one.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tirvo-vpn %s\n", tirvo::settings::kVersion);
            return 0;
        }
    }

    // A QApplication, for the tray icon's menu.
    QApplication app(argc, argv);
    tirvo::startup_marks::note("qapplication-made");
    tirvo::app_setup::prepareApplication();

    // A second launch brings the running window to the front and ends here.
    tirvo::SingleInstance instance;
    if (!instance.isPrimary())
        return instance.deliveredToPrimary() ? 0 : 1;

    tirvo::app_setup::chooseSceneGraph(app.arguments());

    const std::unique_ptr<tirvo::AppServices> services = tirvo::AppServices::forThisBuild();
    tirvo::QmlUiHost uiHost;
    tirvo::AppRootController root(services.get(), &uiHost, QString::fromUtf8(tirvo::settings::kWebSiteUrl));

    // The keyring is asked before the window is made: its connection is set up by its own
    // thread meanwhile, and the answers are taken once the event loop runs.
    root.start();
    // Started with the desktop session (--hidden): the window waits in the tray. Without a
    // tray there would be no way to it, so it shows.
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    const bool hidden = tray && app.arguments().contains(QStringLiteral("--hidden"));
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)},
                                 {QStringLiteral("visible"), !hidden}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tirvo/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    tirvo::startup_marks::watch(window);
    tirvo::startup_marks::note("window-made");

    // With a tray, closing the window hides it; quitting is the tray menu's.
    const std::unique_ptr<tirvo::DesktopNotifier> notifier = tirvo::DesktopNotifier::system();
    QGuiApplication::setQuitOnLastWindowClosed(!tray);
    tirvo::DesktopShell shell(&root, window, notifier.get(), tray);
    QObject::connect(&instance, &tirvo::SingleInstance::activationRequested, &shell, &tirvo::DesktopShell::showWindow);

    // Quitting releases the services; a running tunnel stays up unless the user chose to
    // disconnect first.
    QObject::connect(&app, &QGuiApplication::aboutToQuit, &app, [&services] { services->dispose(); });
    return app.exec();
}
