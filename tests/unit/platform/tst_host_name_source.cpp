/*
 * Checks how HostNameSource joins a host name and a domain into one full name, and that the name
 * it gives for the running machine begins with the host name Qt reports.
 */
#include "platform/host_name_source.h"

#include <QHostInfo>
#include <QtTest>

using namespace tirvo;

class TestHostNameSource : public QObject
{
    Q_OBJECT

private slots:
    void join_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host and domain") << "lab-pc" << "corp.example.mn" << "lab-pc.corp.example.mn";
        QTest::newRow("no domain") << "lab-pc" << "" << "lab-pc";
        QTest::newRow("root dot dropped") << "lab-pc" << "example.mn." << "lab-pc.example.mn";
        // The domain is not added twice: the suffix is matched without regard to case, and the
        // host keeps its own spelling.
        QTest::newRow("already qualified") << "lab-pc.Example.mn" << "example.mn" << "lab-pc.Example.mn";
        // The suffix must start at a dot, so this host still gets the domain.
        QTest::newRow("domain only as suffix of a label") << "labexample.mn" << "example.mn" << "labexample.mn.example.mn";
        QTest::newRow("no host") << "" << "example.mn" << "";
    }

    void join()
    {
        QFETCH(QString, host);
        QFETCH(QString, domain);
        QFETCH(QString, expected);
        QCOMPARE(HostNameSource::join(host, domain), expected);
    }

    void thisMachine()
    {
        const QString name = HostNameSource().fullyQualifiedName();
        // Only the start is compared, since the domain depends on the machine.
        QVERIFY(name.startsWith(QHostInfo::localHostName()));
    }
};

QTEST_GUILESS_MAIN(TestHostNameSource)
#include "tst_host_name_source.moc"
