// The floor the client is measured against: a bare Qt Quick Controls window in the same
// style and size (or, with --rings, three rings animated as the client's are, and with
// --backdrop over a full-window gradient), with the same start-up milestones.
#include "startup_marks.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    tirvo::startup_marks::note("qapplication-made");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const bool rings = app.arguments().contains(QStringLiteral("--rings"));
    QQmlApplicationEngine engine;
    if (rings && app.arguments().contains(QStringLiteral("--backdrop")))
        engine.setInitialProperties({{QStringLiteral("backdrop"), true}});
    engine.load(QUrl(rings ? QStringLiteral("qrc:/bench/bare_rings.qml") : QStringLiteral("qrc:/bench/bare_window.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    tirvo::startup_marks::watch(window);
    tirvo::startup_marks::note("window-made");
    // Interactive as soon as it shows its field.
    tirvo::startup_marks::reach("sign-in-ready");
    return app.exec();
}
