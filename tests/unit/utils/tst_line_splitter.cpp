/*
 * Feeds byte chunks to LineSplitter and compares the lines that come out, wherever the chunk
 * borders fall. LF, CR LF and a lone CR each end a line. feed returns completed lines and finish
 * hands over an unended last one, so a caller needs both. Lines longer than the constructor's
 * bound are left out and counted.
 */
#include "core/utils/line_splitter.h"

#include <QtTest>

using tirvo::LineSplitter;

class TestLineSplitter : public QObject
{
    Q_OBJECT

private slots:
    void splits_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("lines");
        // "d" has no line end, so it comes from finish.
        QTest::newRow("all three ends") << QList<QByteArray>{"a\nb\r\nc\rd"} << QList<QByteArray>{"a", "b", "c", "d"};
        QTest::newRow("CR LF across chunks") << QList<QByteArray>{"a\r", "\nb\n"} << QList<QByteArray>{"a", "b"};
        // An empty chunk must not make the splitter forget the CR, or the LF would add an empty
        // line.
        QTest::newRow("CR then empty chunk then LF") << QList<QByteArray>{"a\r", "", "\n"} << QList<QByteArray>{"a"};
        QTest::newRow("two lone CRs are two lines") << QList<QByteArray>{"\r\r"} << QList<QByteArray>{"", ""};
        // The first LF belongs to the CR before it; only the second ends a line, an empty one.
        QTest::newRow("CR, then LF LF") << QList<QByteArray>{"a\r", "\n\n"} << QList<QByteArray>{"a", ""};
        QTest::newRow("line across chunks") << QList<QByteArray>{"ab", "c", "d\n"} << QList<QByteArray>{"abcd"};
        QTest::newRow("nothing after the last end") << QList<QByteArray>{"a\n"} << QList<QByteArray>{"a"};
        QTest::newRow("multi-byte text") << QList<QByteArray>{"\xD0\xBC", "\xD0\xBD\n"} << QList<QByteArray>{"\xD0\xBC\xD0\xBD"};
    }

    // The bound of 100 is beyond every row, so nothing is dropped here.
    void splits()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, lines);
        LineSplitter splitter(100);
        QList<QByteArray> out;
        for (const QByteArray &chunk : chunks)
            out += splitter.feed(chunk);
        out += splitter.finish();
        QCOMPARE(out, lines);
    }

    void dropsLinesPastTheBound()
    {
        // Eight bytes just fit, the line end not counted; nine are too many.
        LineSplitter splitter(8);
        QCOMPARE(splitter.feed("12345678\n"), QList<QByteArray>{"12345678"});
        // A line grows past the bound across chunks; the lines after it still come through.
        QCOMPARE(splitter.feed("1234"), QList<QByteArray>{});
        QCOMPARE(splitter.feed("56789"), QList<QByteArray>{});
        QCOMPARE(splitter.feed(QByteArray(1000, 'x')), QList<QByteArray>{});
        QCOMPARE(splitter.feed("xx\r"), QList<QByteArray>{});
        // The LF completes the CR that ended the dropped line, so no empty line precedes "next".
        QCOMPARE(splitter.feed("\nnext\n"), (QList<QByteArray>{"next"}));
        QCOMPARE(splitter.droppedLines(), 1);

        // "123456789" and "also too long" are dropped, giving the count of 2, while "last" waits
        // for finish.
        LineSplitter oneChunk(8);
        QCOMPARE(oneChunk.feed("123456789\nok\r\nalso too long\rlast"), (QList<QByteArray>{"ok"}));
        QCOMPARE(oneChunk.finish(), QList<QByteArray>{"last"});
        QCOMPARE(oneChunk.droppedLines(), 2);

        LineSplitter endless(8);
        QCOMPARE(endless.feed("123456789"), QList<QByteArray>{});
        QCOMPARE(endless.finish(), QList<QByteArray>{}); // an unfinished dropped line stays dropped
    }
};

QTEST_GUILESS_MAIN(TestLineSplitter)
#include "tst_line_splitter.moc"
