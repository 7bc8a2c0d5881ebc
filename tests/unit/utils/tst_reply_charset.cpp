#include "core/utils/reply_charset.h"

#include <QtTest>

using tirvo::replyTextAsUtf8;

class TestReplyCharset : public QObject
{
    Q_OBJECT

private slots:
    // UTF-8 is checked in place, byte by byte: every kind of malformed sequence is refused,
    // anywhere in a large reply (here around 64 KiB in, and at its very end).
    void utf8AcrossSliceEdges_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("two bytes") << QByteArray("\xC3\xA9") << true;
        QTest::newRow("three bytes") << QByteArray("\xE2\x82\xAC") << true;
        QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x87\xB2") << true;
        QTest::newRow("lead byte without its rest") << QByteArray("\xE2\x82" "a") << false;
        QTest::newRow("stray continuation bytes") << QByteArray("\x80\x80\x80\x80\x80") << false;
        QTest::newRow("overlong") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("largest") << QByteArray("\xF4\x8F\xBF\xBF") << true;
        QTest::newRow("invalid byte") << QByteArray("\xFF") << false;
    }

    void utf8AcrossSliceEdges()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, wellFormed);
        for (qsizetype before : {65536 - 1, 65536 - 2, 65536 - 3, 65536}) {
            const QByteArray body = QByteArray(before, 'a') + tail + "\"}";
            const auto text = replyTextAsUtf8("application/json", body);
            QCOMPARE(text.has_value(), wellFormed);
            if (text)
                QCOMPARE(QByteArray::fromStdString(*text), body);
        }
        // Cut off at the very end.
        if (tail.size() > 1)
            QVERIFY(!replyTextAsUtf8("application/json", "{\"a\":\"" + tail.chopped(1)));
    }
};

QTEST_GUILESS_MAIN(TestReplyCharset)
#include "tst_reply_charset.moc"
