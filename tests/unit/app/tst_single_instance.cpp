// One client per user session: this test process plays the running client, and the real
// client binary is started as the second launch.
#include "app/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo;

class TestSingleInstance : public QObject
{
    Q_OBJECT

    // The real client, started as a user would, keeping its lock in `runtimeDir`.
    static bool startClient(const QString &runtimeDir, QProcess &client)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Where the client keeps its lock: the runtime folder on Linux, the local application
        // data on Windows.
        env.insert(u"XDG_RUNTIME_DIR"_qs, runtimeDir);
        env.insert(u"LOCALAPPDATA"_qs, runtimeDir);
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(TIRVO_CLIENT_BINARY), {});
        return client.waitForStarted(5000);
    }

    // The client launched as above; its exit code, or -1 if it was still running after
    // `waitMs`.
    static int launchClient(const QString &runtimeDir, int waitMs, QProcess &client)
    {
        if (!startClient(runtimeDir, client))
            return -2;
        // This process plays the first client: it keeps serving its socket meanwhile.
        QElapsedTimer waited;
        waited.start();
        while (client.state() != QProcess::NotRunning && waited.elapsed() < waitMs)
            QTest::qWait(20);
        if (client.state() != QProcess::NotRunning)
            return -1;
        return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -3;
    }

    // Where the client that launchClient starts keeps its lock.
    static QString clientFolder(const QString &runtimeDir)
    {
#ifdef Q_OS_WIN
        return QDir(runtimeDir).filePath(u"TIRVO VPN"_qs);
#else
        return runtimeDir;
#endif
    }

private slots:
    void secondLaunchRaisesTheFirst()
    {
        QTemporaryDir runtime;
        SingleInstance first(clientFolder(runtime.path()));
        QVERIFY(first.isPrimary());
        QSignalSpy raised(&first, &SingleInstance::activationRequested);

        QProcess second;
        QCOMPARE(launchClient(runtime.path(), 15000, second), 0);
        QTRY_COMPARE(raised.size(), 1);

        // And once more: the first keeps listening.
        QProcess third;
        QCOMPARE(launchClient(runtime.path(), 15000, third), 0);
        QTRY_COMPARE(raised.size(), 2);
    }

    // A client that died (killed: no clean-up of its own) leaves its lock and socket behind;
    // the next launch is the first.
    void leftoversOfADeadClientDoNotCount()
    {
        QTemporaryDir runtime;
        const QString folder = clientFolder(runtime.path());
        QProcess dead;
        QVERIFY(startClient(runtime.path(), dead));
        QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    QLocalSocket probe;
                    probe.connectToServer(SingleInstance::socketName(folder));
                    return probe.waitForConnected(100);
                }(),
                15000);
        dead.kill();
        QVERIFY(dead.waitForFinished(5000));
        QVERIFY(QFile::exists(QDir(folder).filePath(u"tirvo-vpn.lock"_qs)));

        SingleInstance instance(folder);
        QVERIFY(instance.isPrimary());
        QSignalSpy raised(&instance, &SingleInstance::activationRequested);
        QProcess later;
        QCOMPARE(launchClient(runtime.path(), 15000, later), 0);
        QTRY_COMPARE(raised.size(), 1);
    }

    // A lock that names this very process was left by a client whose process id came round
    // again (a fresh boot, container or Wine server numbers processes alike): it is no
    // other client's, and this launch is the first.
    void aLockNamingThisProcessIsStale()
    {
        QTemporaryDir runtime;
        QFile lock(runtime.filePath(u"tirvo-vpn.lock"_qs));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // QLockFile's own lines: the process id, the application's name, the host's.
        lock.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                   + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n');
        lock.close();
        SingleInstance instance(runtime.path());
        QVERIFY(instance.isPrimary());
    }

    // Only the one message activates; anything else on the socket is ignored.
    void strangersAreIgnored()
    {
        QTemporaryDir runtime;
        SingleInstance first(runtime.path());
        QSignalSpy raised(&first, &SingleInstance::activationRequested);
        for (const QByteArray &message : {QByteArray("show\n"), QByteArray(4096, 'a'), QByteArray("activate")}) {
            QLocalSocket peer;
            peer.connectToServer(SingleInstance::socketName(runtime.path()));
            QVERIFY(peer.waitForConnected(2000));
            peer.write(message);
            QTRY_COMPARE(peer.bytesToWrite(), 0); // taken by the first, whose loop runs meanwhile
            QTest::qWait(100);
            peer.abort();
        }
        QTest::qWait(100);
        QCOMPARE(raised.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
