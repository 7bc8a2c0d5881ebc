// What the Windows tunnel does with a record an earlier run of the service left: a tunnel of
// this boot whose adapter still stands is taken over, anything else undone from the record
// (nothing of another boot touched but what outlives a boot), an unreadable record set aside;
// and what could not be undone stays recorded rather than being forgotten. On the stand-in
// engine, under Wine as on Windows.
#include "tunneld/windows/wfp_filters.h"
#include "tunneld/windows/windows_platform.h"
#include "tunneld/windows/windows_tunnel_link.h"
#include "tunneld/windows/wireguard_engine.h"

#include "fixtures/task_helpers.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo::tunneld;
using namespace tirvo::tunneld::win;

namespace {

const QString kAdapter = QString::fromLatin1(WindowsTunnelLink::kAdapterName);

void writeRecord(const QString &path, const QJsonObject &record)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(record).toJson());
}

QJsonObject record(const QString &boot, bool adapter, bool guards = false)
{
    return {{u"interface"_qs, u"wg0"_qs},
            {u"boot"_qs, boot},
            {u"adapter"_qs, adapter},
            {u"luid"_qs, u"0"_qs},
            {u"endpoints"_qs, QJsonArray{u"192.0.2.1"_qs}},
            {u"endpointRoutes"_qs, QJsonArray{QJsonObject{{u"luid"_qs, u"1234"_qs}, {u"prefix"_qs, u"192.0.2.1/32"_qs},
                                                          {u"via"_qs, u"10.0.2.2"_qs}}}},
            {u"guards"_qs, guards}};
}

// An earlier boot than this one, as a record of it says.
QString earlierBoot()
{
    return QString::number(bootId().toLongLong() - 86400);
}

} // namespace

class TestWindowsLink : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<WireGuardEngine> m_engine;
    WfpGuards m_guards;

    QString recordPath() const { return m_dir.filePath(u"wg0.json"_qs); }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::copy(QString::fromUtf8(TIRVO_WIREGUARD_STANDIN), m_dir.filePath(u"wireguard.dll"_qs)));
        QString why;
        m_engine = WireGuardEngine::load({m_dir.path(), false}, &why);
        QVERIFY2(m_engine, qPrintable(why));
    }

    void init()
    {
        QFile::remove(recordPath());
        QFile::remove(recordPath() + u".bad"_qs);
        m_engine->close();
    }

    void thisBootsTunnelIsTakenOver()
    {
        QString why;
        QVERIFY2(m_engine->openOrCreate(kAdapter, &why), qPrintable(why));
        const quint64 luid = m_engine->luid();
        writeRecord(recordPath(), record(bootId(), true));
        WindowsTunnelLink link(u"wg0"_qs, recordPath(), *m_engine, m_guards, true);
        QVERIFY(tirvo::test::await(link.recover()));
        QVERIFY(link.linkExists());
        QCOMPARE(link.endpoints(), QList<QHostAddress>{QHostAddress(u"192.0.2.1"_qs)});
        QVERIFY(QFile::exists(recordPath()));
        QCOMPARE(m_engine->luid(), luid);
        // Its stop undoes it: the adapter goes, and with nothing left the record too.
        tirvo::test::await(link.tearDown());
        QVERIFY(!m_engine->isOpen());
        QVERIFY(!link.linkExists());
        QVERIFY(!QFile::exists(recordPath()));
    }

    void whatOutlivedItsTunnelIsUndone_data()
    {
        QTest::addColumn<QString>("boot");
        QTest::newRow("this boot, the adapter gone") << bootId();
        // The adapter and the routes went with the boot: nothing of them is asked for.
        QTest::newRow("an earlier boot") << earlierBoot();
    }

    void whatOutlivedItsTunnelIsUndone()
    {
        QFETCH(QString, boot);
        writeRecord(recordPath(), record(boot, true));
        WindowsTunnelLink link(u"wg0"_qs, recordPath(), *m_engine, m_guards, true);
        QVERIFY(!tirvo::test::await(link.recover()));
        QVERIFY(!link.hasLeftovers());
        QVERIFY(!QFile::exists(recordPath()));
        QVERIFY(!link.linkExists());
    }

    void guardsThatCannotBeLiftedStayRecorded()
    {
        // Filters outlive a boot: an earlier boot's are lifted, and while they cannot be, the
        // record keeps them for the next try.
        writeRecord(recordPath(), record(earlierBoot(), false, true));
        WindowsTunnelLink link(u"wg0"_qs, recordPath(), *m_engine, m_guards, true);
        QVERIFY(!tirvo::test::await(link.recover()));
        WfpError error;
        if (!filterCount(WfpSublayer::Guards, &error)) {
            QVERIFY(link.hasLeftovers());
            const QJsonObject kept = [&] {
                QFile file(recordPath());
                return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
            }();
            QCOMPARE(kept.value(u"guards"_qs).toBool(), true);
            // The routes of the earlier boot are not kept: they went with it.
            QVERIFY(kept.value(u"endpointRoutes"_qs).toArray().isEmpty());
            QSKIP(qPrintable(u"the filtering engine cannot be reached here, so only the kept record is checked: "_qs
                             + error.text()));
        }
        QVERIFY(!link.hasLeftovers());
        QVERIFY(!QFile::exists(recordPath()));
    }

    void anUnreadableRecordIsSetAside()
    {
        QFile file(recordPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{not json");
        file.close();
        WindowsTunnelLink link(u"wg0"_qs, recordPath(), *m_engine, m_guards, true);
        QVERIFY(!tirvo::test::await(link.recover()));
        QVERIFY(!QFile::exists(recordPath()));
        QVERIFY(QFile::exists(recordPath() + u".bad"_qs));
    }
};

QTEST_GUILESS_MAIN(TestWindowsLink)
#include "tst_windows_link.moc"
