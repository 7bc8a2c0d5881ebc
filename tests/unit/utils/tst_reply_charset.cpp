#include "core/utils/reply_charset.h"
#include "core/utils/single_byte_charsets.h"
#include "fixtures/test_printers.h"

#include <QStringDecoder>

#include <QtTest>

using tirvo::replyTextAsUtf8;

class TestReplyCharset : public QObject
{
    Q_OBJECT

private slots:
    // The Cyrillic single-byte sets decode the same text on every platform, also where the
    // converters know none of them (Qt for Windows); where they do (ICU), every byte of the
    // table agrees with them.
    void cyrillicSets_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("bytes"); // the text below in that set
        QTest::newRow("windows-1251") << QByteArray("windows-1251") << QByteArray("\xD1\xE5\xF0\xE2\xE5\xF0\x20\xED\xE5\xE4\xEE\xF1\xF2\xF3\xEF\xE5\xED\x2C\x20\xA8\xC6\xDF");
        QTest::newRow("koi8-r") << QByteArray("koi8-r") << QByteArray("\xF3\xC5\xD2\xD7\xC5\xD2\x20\xCE\xC5\xC4\xCF\xD3\xD4\xD5\xD0\xC5\xCE\x2C\x20\xB3\xF6\xF1");
        QTest::newRow("koi8-u") << QByteArray("koi8-u") << QByteArray("\xF3\xC5\xD2\xD7\xC5\xD2\x20\xCE\xC5\xC4\xCF\xD3\xD4\xD5\xD0\xC5\xCE\x2C\x20\xB3\xF6\xF1");
        QTest::newRow("iso-8859-5") << QByteArray("iso-8859-5") << QByteArray("\xC1\xD5\xE0\xD2\xD5\xE0\x20\xDD\xD5\xD4\xDE\xE1\xE2\xE3\xDF\xD5\xDD\x2C\x20\xA1\xB6\xCF");
        QTest::newRow("ibm866") << QByteArray("ibm866") << QByteArray("\x91\xA5\xE0\xA2\xA5\xE0\x20\xAD\xA5\xA4\xAE\xE1\xE2\xE3\xAF\xA5\xAD\x2C\x20\xF0\x86\x9F");
    }

    void cyrillicSets()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, bytes);
        const std::string_view set(name.constData(), std::size_t(name.size()));
        QCOMPARE(tirvo::decodeSingleByte(set, bytes), std::optional(u"Сервер недоступен, ЁЖЯ"_qs));
        const std::optional<std::string> reply =
                replyTextAsUtf8("application/json; charset=" + name.toUpper(), bytes);
        QCOMPARE(reply ? QString::fromStdString(*reply) : QString(), u"Сервер недоступен, ЁЖЯ"_qs);
        QStringDecoder converter(name.constData(), QStringDecoder::Flag::Stateless);
        if (!converter.isValid())
            return;
        for (int byte = 0x80; byte <= 0xFF; ++byte) {
            const QByteArray one(1, char(byte));
            const auto ours = tirvo::decodeSingleByte(set, one);
            if (!ours)
                continue; // left undefined by the set
            QCOMPARE(*ours, converter.decode(one));
        }
    }

    void undefinedByteIsNoText()
    {
        QCOMPARE(tirvo::decodeSingleByte("windows-1251", "a\x98"), std::nullopt);
        QCOMPARE(tirvo::decodeSingleByte("x-no-such-set", "a"), std::nullopt);
    }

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
