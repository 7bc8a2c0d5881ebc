/*
 * Checks how a country code is found in a free-form server name and how a code becomes a flag
 * emoji, with a globe where there is none. The name test takes its expected flag from the
 * code-to-flag function, so it relies on the separate flag test, which compares against code
 * points worked out here.
 */
#include "core/utils/server_country.h"

#include <QtTest>

using namespace tirvo;

namespace {
// Takes upper-case ASCII letters only. The regional indicator symbols follow each other from
// U+1F1E6 for A, so M, 12 letters on, gives U+1F1F2. Two of them side by side are shown as one
// flag.
QString flag(char a, char b)
{
    const char32_t points[2] = {char32_t(0x1F1E6 + (a - 'A')), char32_t(0x1F1E6 + (b - 'A'))};
    return QString::fromUcs4(points, 2);
}
const QString kGlobe = QString::fromUcs4(U"\U0001F310", 1);
} // namespace

class TestServerCountry : public QObject
{
    Q_OBJECT

private slots:
    void countryCode_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code"); // empty: no code

        QTest::newRow("Mongolia-1") << "Mongolia-1" << "mn";
        QTest::newRow("mongolia_02") << "mongolia_02" << "mn";
        QTest::newRow("primary") << "primary" << "mn";
        QTest::newRow("mongol") << "mongol" << "mn";
        QTest::newRow("us-east-2") << "us-east-2" << "us";
        QTest::newRow("tokyo-jp-3") << "tokyo-jp-3" << "jp";
        // Names of several words are matched with their own separator: south-korea is found with a
        // hyphen, while united-states is not, although United States with a blank is.
        QTest::newRow("south-korea-1") << "south-korea-1" << "kr";
        QTest::newRow("United States") << "United States" << "us";
        QTest::newRow("united-states") << "united-states" << "";
        QTest::newRow("it-milan-1") << "it-milan-1" << "";
        QTest::newRow("es") << "es" << "";
        QTest::newRow("-1") << "-1" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("blanks") << "   " << "";
        // The word primary alone means mn, but a country named in the same text wins over it.
        QTest::newRow("germany-primary") << "germany-primary" << "de";
        QTest::newRow("uk-london") << "UK-London" << "gb";
        QTest::newRow("mongolia 2 keeps its blank") << "  mongolia 2 " << "mn";
        QTest::newRow("only one number group removed") << "x-us-1-2" << "us";
        QTest::newRow("number is no two-letter piece") << "de1" << "";
        QTest::newRow("substring with separators") << "best_singapore-node" << "sg";
        QTest::newRow("turkish") << "turkish-1" << "tr";
        QTest::newRow("two-letter names never as substrings") << "london" << "";
        QTest::newRow("usa inside a word") << "jerusalem-usa" << "us";
    }

    void countryCode()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        const auto result = ServerCountry::countryCode(name);
        // A missing code and an empty one compare equal here, so the empty cells of the table
        // stand for no result.
        QCOMPARE(result.value_or(QString()), code);
        QCOMPARE(ServerCountry::flagEmojiForServer(name),
                 code.isEmpty() ? kGlobe : ServerCountry::flagEmojiFromIso(code));
    }

    void flags_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("flag");
        QTest::newRow("mn") << "mn" << flag('M', 'N');
        QTest::newRow("gb") << "gb" << flag('G', 'B');
        QTest::newRow("upper case") << "US" << flag('U', 'S');
        // The conversion looks at the form only, two ASCII letters in either case, and asks no
        // list of countries.
        QTest::newRow("not listed still a flag") << "zz" << flag('Z', 'Z');
        QTest::newRow("x") << "x" << kGlobe;
        QTest::newRow("usa") << "usa" << kGlobe;
        QTest::newRow("1a") << "1a" << kGlobe;
        QTest::newRow("non-ASCII letters") << "мн" << kGlobe;
    }

    void flags()
    {
        QFETCH(QString, code);
        // The local name has to match the column, and it hides the helper function flag() within
        // this test.
        QFETCH(QString, flag);
        QCOMPARE(ServerCountry::flagEmojiFromIso(code), flag);
    }

    void mongolianFlagCodePoints()
    {
        // Written out as numbers, so that this check does not lean on the helper's arithmetic. The
        // parentheses keep the comma of the list from splitting the macro's arguments.
        QCOMPARE(ServerCountry::flagEmojiForServer(QStringLiteral("mongolia-1")).toUcs4(),
                 (QList<uint>{0x1F1F2, 0x1F1F3}));
    }
};

QTEST_GUILESS_MAIN(TestServerCountry)
#include "tst_server_country.moc"
