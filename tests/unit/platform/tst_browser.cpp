// Opening a page in the browser tells the real outcome: a stand-in opener (as xdg-open is)
// that exits 0 opened it, any other status or no opener at all did not, and one still
// running after a while handed it to a browser that stays in its foreground. The address
// reaches the opener as one argument, never through a shell.
#include "fixtures/task_helpers.h"
#include "platform/browser.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tirvo;
using namespace std::chrono_literals;

class TestBrowser : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString opener(const QByteArray &body)
    {
        const QString path = m_dir.filePath(u"opener"_qs);
        QFile file(path);
        file.remove();
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_FILE\"\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void outcome_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("opened");
        QTest::newRow("opened") << QByteArray("exit 0") << true;
        QTest::newRow("no tool for it") << QByteArray("exit 3") << false;
        QTest::newRow("the tool failed") << QByteArray("exit 4") << false;
        QTest::newRow("killed") << QByteArray("kill -9 $$") << false;
        QTest::newRow("a browser in the foreground") << QByteArray("sleep 5") << true;
    }

    void outcome()
    {
        QFETCH(QByteArray, body);
        const QString args = m_dir.filePath(u"args"_qs);
        qputenv("ARGS_FILE", args.toLocal8Bit());
        const QUrl url(u"https://tirvo.example/policy?a=1&b=$(touch x);c"_qs);
        const bool opened = test::await(browser::openWith(opener(body), {}, url, 500ms));
        QTEST(opened, "opened");
        QFile written(args);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), url.toString(QUrl::FullyEncoded).toUtf8() + '\n');
        QVERIFY(!QFile::exists(u"x"_qs));
    }

    void withoutAnOpener()
    {
        QVERIFY(!test::await(browser::openWith(m_dir.filePath(u"none"_qs), {}, QUrl(u"https://tirvo.example"_qs))));
        QVERIFY(!test::await(browser::openWith(QString(), {}, QUrl(u"https://tirvo.example"_qs))));
    }
};

QTEST_GUILESS_MAIN(TestBrowser)
#include "tst_browser.moc"
