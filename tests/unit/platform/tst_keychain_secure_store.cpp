#include "fixtures/task_helpers.h"
#include "platform/keychain_secure_store.h"

#include <QtTest>

using namespace tirvo;

// Runs against the real Secret Service; CTest starts it through tests/fixtures/with-keyring.
class TestKeychainSecureStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("TIRVO_TEST_KEYRING") != u"1")
            QSKIP("needs the private keyring session that tests/fixtures/with-keyring starts");
    }

    void keysSurviveAcrossStoreInstances()
    {
        const QString service = QStringLiteral("TIRVO VPN test %1").arg(QCoreApplication::applicationPid());
        const QStringList keys{u"auth_session"_qs, u"device_id"_qs, u"wg_conf"_qs, u"wg_name"_qs};
        {
            KeychainSecureStore writer(service);
            for (const QString &key : keys)
                test::await(writer.write(key, key + u" → значение"_qs));
        }
        KeychainSecureStore reader(service);
        for (const QString &key : keys)
            QCOMPARE(test::await(reader.read(key)), std::optional(key + u" → значение"_qs));

        test::await(reader.write(u"wg_conf"_qs, u"second"_qs));
        QCOMPARE(test::await(reader.read(u"wg_conf"_qs)), std::optional(u"second"_qs));

        for (const QString &key : keys) {
            test::await(reader.remove(key));
            QCOMPARE(test::await(reader.read(key)), std::nullopt);
        }
        test::await(reader.remove(u"never_written"_qs)); // deleting a missing key succeeds

        // Another service's entries are not this one's.
        KeychainSecureStore other(service + u" other"_qs);
        test::await(other.write(u"device_id"_qs, u"x"_qs));
        QCOMPARE(test::await(reader.read(u"device_id"_qs)), std::nullopt);
        test::await(other.remove(u"device_id"_qs));
    }
};

QTEST_GUILESS_MAIN(TestKeychainSecureStore)
#include "tst_keychain_secure_store.moc"
