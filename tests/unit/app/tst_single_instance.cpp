// One client per user session: this test process plays the running client, and the real
// client binary is started as the second launch.
#include "app/single_instance.h"

#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo;

class TestSingleInstance : public QObject
{
    Q_OBJECT

    // The real client, launched as a user would, in `runtimeDir`; its exit code, or -1 if it
    // was still running after `waitMs`.
    static int launchClient(const QString &runtimeDir, int waitMs, QProcess &client)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_qs, runtimeDir);
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(TIRVO_CLIENT_BINARY), {});
        if (!client.waitForStarted(5000))
            return -2;
        if (!client.waitForFinished(waitMs))
            return -1;
        return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -3;
    }

private slots:
    void secondLaunchRaisesTheFirst()
    {
        QTemporaryDir runtime;
        SingleInstance first(runtime.path());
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

    // A client that died leaves its lock and socket behind; the next launch is the first.
    void leftoversOfADeadClientDoNotCount()
    {
        QTemporaryDir runtime;
        QFile lock(runtime.filePath(u"tirvo-vpn.lock"_qs));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // QLockFile's own format: pid, application name, host name; the pid is of no process.
        lock.write("2147480000\ntirvo-vpn\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        lock.close();
        QFile socket(runtime.filePath(u"tirvo-vpn.sock"_qs));
        QVERIFY(socket.open(QIODevice::WriteOnly));
        socket.close();

        SingleInstance instance(runtime.path());
        QVERIFY(instance.isPrimary());
        QSignalSpy raised(&instance, &SingleInstance::activationRequested);
        SingleInstance later(runtime.path());
        QVERIFY(!later.isPrimary());
        QVERIFY(later.deliveredToPrimary());
        QTRY_COMPARE(raised.size(), 1);
    }

    // Only the one message activates; anything else on the socket is ignored.
    void strangersAreIgnored()
    {
        QTemporaryDir runtime;
        SingleInstance first(runtime.path());
        QSignalSpy raised(&first, &SingleInstance::activationRequested);
        for (const QByteArray &message : {QByteArray("show\n"), QByteArray(4096, 'a'), QByteArray("activate")}) {
            QLocalSocket peer;
            peer.connectToServer(runtime.filePath(u"tirvo-vpn.sock"_qs));
            QVERIFY(peer.waitForConnected(2000));
            peer.write(message);
            QVERIFY(peer.waitForBytesWritten(2000));
            QTest::qWait(100);
            peer.abort();
        }
        QTest::qWait(100);
        QCOMPARE(raised.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
