// The window's scene graph: forced by the user, left to Qt where it is asked to decide or
// nothing is shown, else software exactly where the display hints at a software rasteriser.
#include "app/app_setup.h"

#include <QTest>

using namespace tirvo;

// Checks which scene graph backend decideSceneGraph() names for a given command line, environment
// and platform, and whether it had to ask the display. Each table row becomes one run: the two
// environment variables are set, the decision is made with a probe that notes being called, and
// the variables are removed again. The rows show a valid force, Qt's own variable or an offscreen
// platform settling the matter without the probe; otherwise its hint decides.
class TstSceneGraphChoice : public QObject
{
    Q_OBJECT

private slots:
    void choice_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("tirvoVariable");
        QTest::addColumn<QByteArray>("qtVariable");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("hint"); // -1 none, 0 a GPU, 1 software
        QTest::addColumn<QString>("backend");
        // Whether the probe must have been called; a needless call fails the row just as a missing
        // one does.
        QTest::addColumn<bool>("probed");

        const QStringList none;
        QTest::newRow("software rasteriser") << none << QByteArray() << QByteArray() << "xcb" << 1 << "software" << true;
        QTest::newRow("GPU") << none << QByteArray() << QByteArray() << "xcb" << 0 << "opengl" << true;
        // The probe is asked but knows nothing, and the empty backend leaves the choice to Qt.
        QTest::newRow("no hint: Qt's default") << none << QByteArray() << QByteArray() << "wayland" << -1 << "" << true;
        QTest::newRow("nothing shown") << none << QByteArray() << QByteArray() << "offscreen" << 1 << "" << false;
        // The hint says software, so "opengl" can only come from the argument. The other forced
        // rows set the hint against the force in the same way.
        QTest::newRow("forced by the argument") << QStringList{"tirvo-vpn", "--scene-graph", "opengl"} << QByteArray()
                                                << QByteArray() << "xcb" << 1 << "opengl" << false;
        QTest::newRow("forced by the variable") << none << QByteArray("software") << QByteArray() << "xcb" << 0
                                                << "software" << false;
        QTest::newRow("the argument before the variable")
                << QStringList{"tirvo-vpn", "--scene-graph", "software"} << QByteArray("opengl") << QByteArray() << "xcb"
                << 0 << "software" << false;
        // Both forces are unknown names, so neither counts and the probe's GPU hint gives
        // "opengl".
        QTest::newRow("an unknown force is no force") << QStringList{"tirvo-vpn", "--scene-graph", "vulkan"}
                                                      << QByteArray("d3d") << QByteArray() << "xcb" << 0 << "opengl" << true;
        QTest::newRow("Windows: a GPU, Direct3D 11") << none << QByteArray() << QByteArray() << "windows" << 0 << "d3d11"
                                                    << true;
        QTest::newRow("Windows: the basic render driver or a remote session")
                << none << QByteArray() << QByteArray() << "windows" << 1 << "software" << true;
        QTest::newRow("Windows: forced Direct3D 11") << QStringList{"tirvo-vpn", "--scene-graph", "d3d11"} << QByteArray()
                                                     << QByteArray() << "windows" << 1 << "d3d11" << false;
        // The same argument wins on Windows in the row before; on xcb it is passed over and the
        // probe decides.
        QTest::newRow("Direct3D 11 is no force elsewhere") << QStringList{"tirvo-vpn", "--scene-graph", "d3d11"}
                                                           << QByteArray() << QByteArray() << "xcb" << 0 << "opengl" << true;
        QTest::newRow("Qt's own variable") << none << QByteArray() << QByteArray("software") << "xcb" << 0 << "software"
                                           << false;
    }

    void choice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, tirvoVariable);
        QFETCH(QByteArray, qtVariable);
        QFETCH(QString, platform);
        QFETCH(int, hint);
        QFETCH(QString, backend);
        QFETCH(bool, probed);
        const auto set = [](const char *name, const QByteArray &value) {
            // An empty value removes the variable, which also clears one inherited from the shell
            // that started the test.
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("TIRVO_SCENE_GRAPH", tirvoVariable);
        set("QT_QUICK_BACKEND", qtVariable);
        bool asked = false;
        const app_setup::SceneGraphChoice choice = app_setup::decideSceneGraph(arguments, platform, [&] {
            asked = true;
            // Turns the column into the probe's answer: -1 is no hint, 0 is false, 1 is true.
            return hint < 0 ? std::nullopt : std::optional<bool>(hint == 1);
        });
        QCOMPARE(choice.backend, backend);
        QCOMPARE(asked, probed);
        // A reason is required even where the backend is left empty.
        QVERIFY(!choice.reason.isEmpty());
        qunsetenv("TIRVO_SCENE_GRAPH");
        qunsetenv("QT_QUICK_BACKEND");
    }
};

// The platform is passed in as text and the hint is made up, so no display is needed.
QTEST_GUILESS_MAIN(TstSceneGraphChoice)
#include "tst_scene_graph_choice.moc"
