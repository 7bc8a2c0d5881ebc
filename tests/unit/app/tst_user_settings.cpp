// The user's settings read back from the settings file: each value is read strictly as its
// type, and anything else (empty, hand-edited, damaged) gives the setting's default. Above
// all, no damaged value turns the kill switch off.
#include "app/user_settings.h"
#include "fixtures/test_printers.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

using namespace tirvo;

namespace {

// Settings over a file that holds `ini` as it stands, as a user's editor or a damaged disk
// may have left it.
std::unique_ptr<UserSettings> settingsFrom(const QTemporaryDir &dir, const QByteArray &ini)
{
    const QString path = dir.filePath(u"settings.ini"_qs);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
        return nullptr;
    file.close();
    return std::make_unique<UserSettings>(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

} // namespace

class TestUserSettings : public QObject
{
    Q_OBJECT

private slots:
    // The kill switch (on by default) and the connect at start (off by default): only
    // "true" and "false" are a choice.
    void boolSettingsAreReadStrictly_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("connectWhenStarted");
        QTest::newRow("empty") << QByteArray("") << true << false;
        QTest::newRow("@Invalid()") << QByteArray("@Invalid()") << true << false;
        QTest::newRow("off") << QByteArray("off") << true << false;
        QTest::newRow("no") << QByteArray("no") << true << false;
        QTest::newRow("yes") << QByteArray("yes") << true << false;
        QTest::newRow("1") << QByteArray("1") << true << false;
        QTest::newRow("0") << QByteArray("0") << true << false;
        QTest::newRow("TRUE") << QByteArray("TRUE") << true << false;
        QTest::newRow("garbage") << QByteArray("\x01z\xff") << true << false;
        QTest::newRow("a list") << QByteArray("false, false") << true << false;
        QTest::newRow("true") << QByteArray("true") << true << true;
        QTest::newRow("false") << QByteArray("false") << false << false;
    }

    void boolSettingsAreReadStrictly()
    {
        QFETCH(QByteArray, raw);
        QTemporaryDir dir;
        const auto settings = settingsFrom(dir, "[tunnel]\nkillSwitch=" + raw + "\n[start]\nconnect=" + raw + "\n");
        QVERIFY(settings);
        QTEST(settings->killSwitch(), "killSwitch");
        QTEST(settings->connectWhenStarted(), "connectWhenStarted");
    }

    // The server picker's order (one of three) and the last server's id (any 64-bit id):
    // decimal text only, in range, else the default (the first order; no last server).
    void integerSettingsAreReadStrictly_data()
    {
        constexpr qint64 none = std::numeric_limits<qint64>::min() + 1; // stands for "no last server"
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("serverOrder");
        QTest::addColumn<qint64>("lastServerId");
        QTest::newRow("empty") << QByteArray("") << 0 << none;
        QTest::newRow("@Invalid()") << QByteArray("@Invalid()") << 0 << none;
        QTest::newRow("0") << QByteArray("0") << 0 << qint64(0);
        QTest::newRow("2") << QByteArray("2") << 2 << qint64(2);
        QTest::newRow("02") << QByteArray("02") << 2 << qint64(2);
        QTest::newRow("3: past the orders") << QByteArray("3") << 0 << qint64(3);
        QTest::newRow("-1") << QByteArray("-1") << 0 << qint64(-1);
        QTest::newRow("largest id") << QByteArray("9223372036854775807") << 0 << std::numeric_limits<qint64>::max();
        QTest::newRow("past the largest id") << QByteArray("9223372036854775808") << 0 << none;
        QTest::newRow("+1") << QByteArray("+1") << 0 << none;
        QTest::newRow("-") << QByteArray("-") << 0 << none;
        QTest::newRow("1.0") << QByteArray("1.0") << 0 << none;
        QTest::newRow("1e1") << QByteArray("1e1") << 0 << none;
        QTest::newRow("0x1") << QByteArray("0x1") << 0 << none;
        QTest::newRow("1abc") << QByteArray("1abc") << 0 << none;
        QTest::newRow("true") << QByteArray("true") << 0 << none;
        QTest::newRow("a list") << QByteArray("1, 2") << 0 << none;
        QTest::newRow("garbage") << QByteArray("\x01z\xff") << 0 << none;
    }

    void integerSettingsAreReadStrictly()
    {
        constexpr qint64 none = std::numeric_limits<qint64>::min() + 1;
        QFETCH(QByteArray, raw);
        QFETCH(qint64, lastServerId);
        QTemporaryDir dir;
        const auto settings = settingsFrom(dir, "[picker]\norder=" + raw + "\n[start]\nlastServer=" + raw + "\n");
        QVERIFY(settings);
        QTEST(settings->serverOrder(), "serverOrder");
        QCOMPARE(settings->lastServerId(), lastServerId == none ? std::nullopt : std::optional(lastServerId));
    }

    // What the settings write, QSettings keeps in its own text form: read back strictly, both
    // at once and by the next run.
    void whatIsWrittenReadsBack()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.ini"_qs);
        for (const bool on : {false, true}) {
            for (const qint64 id : {qint64(7), std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}) {
                UserSettings settings(std::make_unique<QSettings>(path, QSettings::IniFormat));
                settings.setKillSwitch(on);
                settings.setConnectWhenStarted(!on);
                settings.setServerOrder(on ? 2 : 1);
                settings.setLastServerId(id);
                QCOMPARE(settings.killSwitch(), on);
                QCOMPARE(settings.lastServerId(), std::optional(id));

                const UserSettings nextRun(std::make_unique<QSettings>(path, QSettings::IniFormat));
                QCOMPARE(nextRun.killSwitch(), on);
                QCOMPARE(nextRun.connectWhenStarted(), !on);
                QCOMPARE(nextRun.serverOrder(), on ? 2 : 1);
                QCOMPARE(nextRun.lastServerId(), std::optional(id));
            }
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text)); // a Windows INI file ends its lines with CR LF
        const QList<QByteArray> lines = file.readAll().split('\n');
        QVERIFY2(lines.contains("killSwitch=true") && lines.contains("connect=false"), lines.join('\n').constData());
    }
};

QTEST_GUILESS_MAIN(TestUserSettings)
#include "tst_user_settings.moc"
