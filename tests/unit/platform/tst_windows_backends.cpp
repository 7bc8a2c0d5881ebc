// The Windows backends behind the platform's seams, as a Windows program (under Wine in CI):
// the Credential Store with values longer than a credential takes, round trips through the
// system's ICMP API, start with the desktop through a Run key of this test's own.
#include "common/icmp_echo.h"
#include "fixtures/guarded_test.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "platform/keychain_secure_store.h"
#include "platform/parted_secure_store.h"
#include "platform/run_key_autostart.h"

#include <QCoreApplication>
#include <QSettings>
#include <QtTest>

using namespace tirvo;

class TestWindowsBackends : public QObject
{
    Q_OBJECT

    // A key of this process's own, standing for the user's Run key.
    const QString m_key = u"HKEY_CURRENT_USER\\Software\\TIRVO-tests\\%1\\Run"_qs.arg(QCoreApplication::applicationPid());

    QSettings run() const { return QSettings(m_key, QSettings::NativeFormat); }

private slots:
    void cleanupTestCase()
    {
        QSettings(u"HKEY_CURRENT_USER\\Software\\TIRVO-tests"_qs, QSettings::NativeFormat)
                .remove(QString::number(QCoreApplication::applicationPid()));
    }

    // The user's Credential Store under a service name of this test's own: a configuration
    // longer than a credential takes is written in parts, read back whole, and removed with
    // all its parts. (Wine does not refuse longer credentials as Windows does; the parts are
    // tested against a store that does in tst_parted_secure_store.)
    void credentialStoreTakesLongValues()
    {
        const QString service = u"TIRVO VPN tests %1"_qs.arg(QCoreApplication::applicationPid());
        PartedSecureStore store(std::make_unique<KeychainSecureStore>(service), PartedSecureStore::kCredentialStoreBytes);
        QString value;
        for (int i = 0; i < 1000; ++i)
            value += u"10.%1.%2.0/24, "_qs.arg(i / 256).arg(i % 256);
        QVERIFY(value.toUtf8().size() > 4 * PartedSecureStore::kCredentialStoreBytes);
        test::await(store.write(u"vpn_config"_qs, value));
        QCOMPARE(test::await(store.read(u"vpn_config"_qs)), std::optional(value));
        test::await(store.write(u"vpn_config"_qs, u"short"_qs));
        QCOMPARE(test::await(store.read(u"vpn_config"_qs)), std::optional(u"short"_qs));
        test::await(store.remove(u"vpn_config"_qs));
        QCOMPARE(test::await(store.read(u"vpn_config"_qs)), std::nullopt);
        // The parts went too: the store under that service is empty.
        KeychainSecureStore plain(service);
        for (int n = 0; n < 8; ++n)
            QCOMPARE(test::await(plain.read(u"vpn_config#%1"_qs.arg(n))), std::nullopt);
    }

    // The loopback answers; an address no echo can go to (reserved) does not; a host that
    // is no IPv4 address is none at once. Each figure in its host's place.
    void echoesThroughTheIcmpApi()
    {
        const QList<QHostAddress> hosts{QHostAddress(u"127.0.0.1"_qs), QHostAddress(u"240.0.0.1"_qs),
                                        QHostAddress(u"::1"_qs), QHostAddress(u"127.0.0.1"_qs)};
        icmp::Options options;
        options.timeout = std::chrono::milliseconds(500);
        const auto figures = test::await(icmp::measure(hosts, icmp::SocketKind::Ping, options));
        QCOMPARE(figures.size(), 4);
        QVERIFY(figures[0]);
        QVERIFY2(*figures[0] >= 0 && *figures[0] < 500, qPrintable(QString::number(*figures[0])));
        QVERIFY(!figures[1]);
        QVERIFY(!figures[2]);
        QVERIFY(figures[3]);
    }

    void runKeyValue_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("as installed") << QStringList{u"--hidden"_qs}
                                      << uR"("C:\Program Files\TIRVO VPN\tirvo-vpn.exe" --hidden)"_qs;
        QTest::newRow("an argument with a space") << QStringList{u"a b"_qs}
                                                  << uR"("C:\Program Files\TIRVO VPN\tirvo-vpn.exe" "a b")"_qs;
    }

    // The value Windows runs: the program's native path in quotes, then its arguments.
    void runKeyValue()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(RunKeyAutostart::commandLine(u"C:/Program Files/TIRVO VPN/tirvo-vpn.exe"_qs, arguments), expected);
        QVERIFY_THROWS_EXCEPTION(Autostart::Failure, RunKeyAutostart::commandLine(u"C:/a\"b.exe"_qs, {}));
    }

    // On writes the value and off removes it; the value is the truth (deleted by the user, it
    // reads off); another program's value of the name reads off, survives off and is not
    // written over.
    void runKeyIsTheTruth()
    {
        RunKeyAutostart autostart(u"C:/Program Files/TIRVO VPN/tirvo-vpn.exe"_qs, {u"--hidden"_qs}, m_key);
        const QString name = QString::fromLatin1(RunKeyAutostart::kValueName);
        QVERIFY(!autostart.isEnabled());
        autostart.setEnabled(true);
        QVERIFY(autostart.isEnabled());
        QCOMPARE(run().value(name).toString(), uR"("C:\Program Files\TIRVO VPN\tirvo-vpn.exe" --hidden)"_qs);
        run().remove(name);
        QVERIFY(!autostart.isEnabled());
        autostart.setEnabled(true);
        autostart.setEnabled(false);
        QVERIFY(!run().contains(name));

        // Installed elsewhere before: still this program's value.
        run().setValue(name, uR"("D:\Old\tirvo-vpn.exe" --hidden)"_qs);
        QVERIFY(autostart.isEnabled());
        autostart.setEnabled(false);
        QVERIFY(!run().contains(name));

        const QString foreign = uR"("C:\Other\other.exe")"_qs;
        run().setValue(name, foreign);
        QVERIFY(!autostart.isEnabled());
        autostart.setEnabled(false);
        QCOMPARE(run().value(name).toString(), foreign);
        QVERIFY_THROWS_EXCEPTION(Autostart::Failure, autostart.setEnabled(true));
        QCOMPARE(run().value(name).toString(), foreign);
    }
};

TIRVO_GUARDED_TEST_MAIN(TestWindowsBackends)
#include "tst_windows_backends.moc"
