// The client's real window as tirvo-vpn makes it (the system's platform, the keyring, the
// window's host, the root, Main.qml, the desktop shell), for tests/ui/atspi-tree: only the
// backend and the tunnel helper are the test's. A test build names the production service,
// so the backend's origin and the CA it is signed by come from the command line, and so does
// the helper's socket, where the test answers (no helper of this machine's is asked).
// usage: atspi_client BACKEND_ORIGIN CA_PEM HELPER_SOCKET
#include "app/app_setup.h"
#include "app/controllers/app_root_controller.h"
#include "app/qml_ui_host.h"
#include "app/session/app_services.h"
#include "app/shell/desktop_shell.h"
#include "core/build_settings.h"
#include "platform/desktop_notifier.h"
#include "platform/helper_tunnel_controller.h"
#include "platform/icmp_latency_probe.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(TirvoPlugin)

using namespace tirvo;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: atspi_client BACKEND_ORIGIN CA_PEM HELPER_SOCKET\n");
        return 2;
    }
    const QString origin = args[1];
    const QString helperSocket = args[3];
    app_setup::prepareApplication();
    app_setup::chooseSceneGraph(args);

    AppServices::Platform platform = AppServices::systemPlatform();
    platform.makeTunnelController = [helperSocket](Clock *clock) -> std::unique_ptr<TunnelController> {
        return std::make_unique<HelperTunnelController>(helperSocket, clock);
    };
    platform.latencyProbe = std::make_unique<IcmpLatencyProbe>(helperSocket);
    const auto services = std::make_unique<AppServices>(std::move(platform), origin,
                                                        QString::fromUtf8(settings::kProviderBundleIdentifier),
                                                        HttpClientPolicy::withCaFile(args[2]));
    QmlUiHost uiHost;
    AppRootController root(services.get(), &uiHost, origin);
    root.start();

    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tirvo/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    const std::unique_ptr<DesktopNotifier> notifier = DesktopNotifier::system();
    QGuiApplication::setQuitOnLastWindowClosed(!tray);
    DesktopShell shell(&root, window, notifier.get(), tray);
    QObject::connect(&app, &QGuiApplication::aboutToQuit, &app, [&services] { services->dispose(); });
    return app.exec();
}
