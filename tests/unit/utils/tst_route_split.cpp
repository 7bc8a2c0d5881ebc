#include "core/utils/errors.h"
#include "core/utils/route_split.h"
#include "fixtures/task_helpers.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using namespace tirvo;

namespace {

// The separator is a comma and one blank, so every continued line of a table must end in that
// blank. Without it two blocks would stay joined in one entry, and the size and order comparisons
// would fail.
QStringList splitBlocks(const char *text)
{
    return QString::fromLatin1(text).split(QStringLiteral(", "));
}

// Worked out independently of the code under test (address_exclude of Python's ipaddress).
const QStringList kWithout192_0_2_1 = splitBlocks(
        "0.0.0.0/1, 128.0.0.0/2, 224.0.0.0/3, 208.0.0.0/4, 200.0.0.0/5, 196.0.0.0/6, 194.0.0.0/7, "
        "193.0.0.0/8, 192.128.0.0/9, 192.64.0.0/10, 192.32.0.0/11, 192.16.0.0/12, 192.8.0.0/13, "
        "192.4.0.0/14, 192.2.0.0/15, 192.1.0.0/16, 192.0.128.0/17, 192.0.64.0/18, 192.0.32.0/19, "
        "192.0.16.0/20, 192.0.8.0/21, 192.0.4.0/22, 192.0.0.0/23, 192.0.3.0/24, 192.0.2.128/25, "
        "192.0.2.64/26, 192.0.2.32/27, 192.0.2.16/28, 192.0.2.8/29, 192.0.2.4/30, 192.0.2.2/31, "
        "192.0.2.0/32");

const QStringList kWithoutBoth = splitBlocks(
        "0.0.0.0/1, 128.0.0.0/2, 224.0.0.0/3, 208.0.0.0/4, 200.0.0.0/5, 196.0.0.0/7, 199.0.0.0/8, "
        "198.128.0.0/9, 198.64.0.0/10, 198.0.0.0/11, 198.32.0.0/12, 198.56.0.0/13, 198.52.0.0/14, "
        "198.48.0.0/15, 198.50.0.0/16, 198.51.128.0/17, 198.51.0.0/18, 198.51.64.0/19, "
        "198.51.112.0/20, 198.51.104.0/21, 198.51.96.0/22, 198.51.102.0/23, 198.51.101.0/24, "
        "198.51.100.128/25, 198.51.100.64/26, 198.51.100.32/27, 198.51.100.16/28, "
        "198.51.100.8/29, 198.51.100.0/30, 198.51.100.4/31, 198.51.100.6/32, 194.0.0.0/7, "
        "193.0.0.0/8, 192.128.0.0/9, 192.64.0.0/10, 192.32.0.0/11, 192.16.0.0/12, 192.8.0.0/13, "
        "192.4.0.0/14, 192.2.0.0/15, 192.1.0.0/16, 192.0.128.0/17, 192.0.64.0/18, 192.0.32.0/19, "
        "192.0.16.0/20, 192.0.8.0/21, 192.0.4.0/22, 192.0.0.0/23, 192.0.3.0/24, 192.0.2.128/25, "
        "192.0.2.64/26, 192.0.2.32/27, 192.0.2.16/28, 192.0.2.8/29, 192.0.2.4/30, 192.0.2.2/31, "
        "192.0.2.0/32");

// Built from the table above, which must stay defined before it: objects of one source file are
// initialised in the order of their definitions.
const QString kReplacement1 = QStringLiteral("AllowedIPs = ") + kWithout192_0_2_1.join(QStringLiteral(", "));

} // namespace

class TestRouteSplit : public QObject
{
    Q_OBJECT

private slots:
    void workedExample()
    {
        QCOMPARE(RouteSplit::allowedIPsExcludingAll({QStringLiteral("192.0.2.1")}), kWithout192_0_2_1);
        const QStringList both = RouteSplit::allowedIPsExcludingAll(
                {QStringLiteral("192.0.2.1"), QStringLiteral("198.51.100.7")});
        // Compared before the lists, so that a wrong number of blocks shows up as a plain number.
        QCOMPARE(both.size(), 57);
        QCOMPARE(both, kWithoutBoth);
    }

    void addressLists_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("count");
        QTest::newRow("lowest address") << QStringList{"0.0.0.0"} << "128.0.0.0/1" << "0.0.0.1/32" << 32;
        QTest::newRow("highest address") << QStringList{"255.255.255.255"} << "0.0.0.0/1"
                                         << "255.255.255.254/32" << 32;
        QTest::newRow("repeat with blanks is one") << QStringList{"192.0.2.1", " 192.0.2.1 "}
                                                   << "0.0.0.0/1" << "192.0.2.0/32" << 32;
        QTest::newRow("leading zero finds no block") << QStringList{"192.0.2.1", "192.0.2.01"}
                                                     << "0.0.0.0/1" << "192.0.2.0/32" << 32;
        // With nothing to exclude the whole address space comes back as one block, not an empty
        // list.
        QTest::newRow("empty list") << QStringList{} << "0.0.0.0/0" << "0.0.0.0/0" << 1;
        QTest::newRow("blank texts only") << QStringList{"", "  "} << "0.0.0.0/0" << "0.0.0.0/0" << 1;
    }

    void addressLists()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(int, count);
        const QStringList blocks = RouteSplit::allowedIPsExcludingAll(addresses);
        QCOMPARE(blocks.size(), qsizetype(count));
        QCOMPARE(blocks.first(), first);
        QCOMPARE(blocks.last(), last);
        // One excluded address leaves exactly one block of every size, widest first, so the entry
        // at index i must end in /(i + 1): index 0 in /1 and index 31 in /32.
        if (count == 32) {
            for (int i = 0; i < 32; ++i)
                QVERIFY(blocks[i].endsWith(QLatin1Char('/') + QString::number(i + 1)));
        }
    }

    // Two kinds of message are expected. A wrong number of parts or a number outside 0 to 255
    // names the whole address, while a part that is no number names just that part. So -2 parses
    // and fails on its range, and the empty part leaves the message ending in a blank.
    void badAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("three parts") << "1.2.3" << "Invalid argument(s): invalid IPv4: 1.2.3";
        QTest::newRow("five parts") << "1.2.3.4.5" << "Invalid argument(s): invalid IPv4: 1.2.3.4.5";
        QTest::newRow("octet too big") << "1.2.3.256" << "Invalid argument(s): invalid IPv4: 1.2.3.256";
        QTest::newRow("negative octet") << "1.-2.3.4" << "Invalid argument(s): invalid IPv4: 1.-2.3.4";
        QTest::newRow("not a number") << "1.x.3.4" << "FormatException: Invalid radix-10 number: x";
        QTest::newRow("empty part") << "1..3.4" << "FormatException: Invalid radix-10 number: ";
        QTest::newRow("IPv6") << "2001:db8::1" << "Invalid argument(s): invalid IPv4: 2001:db8::1";
    }

    // The bad address comes second, after a good one, so an error must also surface once part of
    // the list has been handled.
    void badAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, errorText);
        const QString config = QStringLiteral("[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = e:1\n");
        try {
            // The replacement is built first, so even a config with no AllowedIPs line fails.
            RouteSplit::patchConfigExcludingIPs(config, {QStringLiteral("192.0.2.1"), address});
            QFAIL("no error raised");
        } catch (const Error &e) {
            QCOMPARE(e.text(), errorText);
        }
    }

    // The CRLF rows belong together: line ends become LF only when a line is really replaced, and
    // a config without a match comes back exactly as it was. A replaced line also loses its
    // indentation and takes the spelling of the replacement.
    void rewritesOnlyTheFirstPeerAllowedIPs_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("expected");
        // In the rows below + binds tighter than <<, so the text around r is joined into one cell
        // before it is streamed.
        const QString r = kReplacement1;
        QTest::newRow("plain") << "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = e:1"
                               << "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\n" + r + "\nEndpoint = e:1";
        QTest::newRow("crlf becomes lf") << "[Interface]\r\n[Peer]\r\nAllowedIPs = 10.0.0.0/8\r\nEndpoint = e:1\r\n"
                                         << "[Interface]\n[Peer]\n" + r + "\nEndpoint = e:1\n";
        QTest::newRow("no blanks, lower case, indented") << "[peer]\n   allowedips=10.0.0.0/8"
                                                         << "[peer]\n" + r;
        QTest::newRow("interface and preamble lines stay")
                << "AllowedIPs = 1.0.0.0/8\n[Interface]\nAllowedIPs = 2.0.0.0/8\n[Peer]\nAllowedIPs = 3.0.0.0/8"
                << "AllowedIPs = 1.0.0.0/8\n[Interface]\nAllowedIPs = 2.0.0.0/8\n[Peer]\n" + r;
        QTest::newRow("second peer and second line stay")
                << "[Peer]\nAllowedIPs = 1.0.0.0/8\nAllowedIPs = 2.0.0.0/8\n[Peer]\nAllowedIPs = 3.0.0.0/8"
                << "[Peer]\n" + r + "\nAllowedIPs = 2.0.0.0/8\n[Peer]\nAllowedIPs = 3.0.0.0/8";
        QTest::newRow("comment line stays") << "[Peer]\n# AllowedIPs = x\nAllowedIPs = 3.0.0.0/8"
                                            << "[Peer]\n# AllowedIPs = x\n" + r;
        QTest::newRow("header with comment is no peer") << "[Peer] # main\nAllowedIPs = 3.0.0.0/8"
                                                        << "[Peer] # main\nAllowedIPs = 3.0.0.0/8";
        QTest::newRow("no line is added, crlf kept") << "[Interface]\r\n[Peer]\r\nEndpoint = e:1\r\n"
                                                     << "[Interface]\r\n[Peer]\r\nEndpoint = e:1\r\n";
    }

    void rewritesOnlyTheFirstPeerAllowedIPs()
    {
        QFETCH(QString, config);
        QFETCH(QString, expected);
        QCOMPARE(RouteSplit::patchConfigExcludingIPs(config, {QStringLiteral("192.0.2.1")}), expected);
    }

    void excludesResolvedHosts()
    {
        const QString config = QStringLiteral("[Interface]\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0");
        // A dotted quad resolves to itself; localhost has only 127.0.0.1 as IPv4 (its ::1 is
        // dropped); names that cannot resolve contribute nothing.
        const QString patched = test::await(RouteSplit::patchConfigExcludingHosts(
                config, {QStringLiteral("[2001:db8::1]"), QStringLiteral("192.0.2.1"),
                         QStringLiteral("no-such-host.invalid"), QStringLiteral("localhost"),
                         QStringLiteral("::1"), QString()}));
        QCOMPARE(patched, QStringLiteral("[Interface]\n[Peer]\nAllowedIPs = ")
                         + RouteSplit::allowedIPsExcludingAll({QStringLiteral("192.0.2.1"),
                                                               QStringLiteral("127.0.0.1")})
                                   .join(QStringLiteral(", ")));
        // The IPv6 default route goes too, because the whole value of the line is replaced and the
        // new one holds IPv4 blocks only.
        QVERIFY(!patched.contains(QStringLiteral("::/0")));
    }

    void unresolvableHostsLeaveConfigUnchanged()
    {
        const QString config = QStringLiteral("[Interface]\r\n[Peer]\r\nAllowedIPs = 10.0.0.0/8\r\n");
        QCOMPARE(test::await(RouteSplit::patchConfigExcludingHosts(
                         config, {QStringLiteral("[2001:db8::1]:51820"), QStringLiteral("bad..name")})),
                 config);
        QCOMPARE(test::await(RouteSplit::patchConfigExcludingHosts(config, {})), config);
    }
};

QTEST_GUILESS_MAIN(TestRouteSplit)
#include "tst_route_split.moc"
