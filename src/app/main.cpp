// TIRVO VPN: sign in, pick a server and switch a WireGuard tunnel on and off.
#include "app/app_services.h"
#include "app/controllers/app_root_controller.h"
#include "app/qml_ui_host.h"
#include "app/startup_marks.h"
#include "core/build_settings.h"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(TirvoPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TIRVO VPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("TIRVO"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Glyphs as the platform's font engine draws them: crisp at the sizes a desktop window
    // uses, and a plain texture for the scene graph where distance-field glyphs need a costly
    // shader on every pixel of every frame (the whole window redraws while the rings pulse).
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    // The toolkit's own texts stay in its one supported locale; every text of ours is
    // a Mongolian literal of the view that shows it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // A development build may trust one more CA, that of the development backend.
    const QString caFile = QString::fromUtf8(tirvo::settings::kExtraCaFile);
    tirvo::AppServices services(tirvo::AppServices::systemPlatform(), QString::fromUtf8(tirvo::settings::kBackendUrl),
                                QString::fromUtf8(tirvo::settings::kProviderBundleIdentifier),
                                caFile.isEmpty() ? tirvo::HttpClientPolicy() : tirvo::HttpClientPolicy::withCaFile(caFile));
    tirvo::QmlUiHost uiHost;
    tirvo::AppRootController root(&services, &uiHost, QString::fromUtf8(tirvo::settings::kWebSiteUrl));

    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tirvo/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    tirvo::startup_marks::watch(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()));
    root.start();

    // Closing the window releases the services; a running tunnel stays up.
    QObject::connect(&app, &QGuiApplication::aboutToQuit, &app, [&services] { services.dispose(); });
    return app.exec();
}
