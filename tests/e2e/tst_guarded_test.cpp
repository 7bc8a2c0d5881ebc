// The end-to-end suites' guard (fixtures/guarded_test.h) against this Qt's QTest: an exception
// fails its own test function (or data row) with its type and text, and every function after
// it, cleanupTestCase included, still runs. Not a QTest suite itself: it runs one, and QTest
// cannot run a suite inside another.
#include "fixtures/guarded_test.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

namespace {

// A suite whose failures are intended: two of its runs throw, and each function notes itself in
// `ran` first, so main() can compare what really ran with what QTest logged.
class Throwing : public QObject
{
    Q_OBJECT

public:
    QStringList ran;

private slots:
    void throwsTheClientsError()
    {
        ran << u"throwsTheClientsError"_qs;
        throw tirvo::StateError(u"VPN could not start."_qs);
    }

    // QTest calls this before rows() and then runs rows() once for each row. The throwing row
    // comes first, so the passing one shows that a failure ends only its own row.
    void rows_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("throws") << true;
        QTest::newRow("passes") << false;
    }

    void rows()
    {
        QFETCH(bool, throws);
        ran << u"rows "_qs + QString::fromLatin1(QTest::currentDataTag());
        if (throws)
            throw std::out_of_range("row out of range");
    }

    void runsAfterwards() { ran << u"runsAfterwards"_qs; }

    void cleanupTestCase() { ran << u"cleanupTestCase"_qs; }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // QTest's -o option takes "file,format": log.txt, written as plain text. The array must
    // outlive qExec(), because `arguments` points into it.
    const QByteArray output = (dir.filePath(u"log.txt"_qs) + u",txt"_qs).toLocal8Bit();
    char *arguments[] = {argv[0], const_cast<char *>("-o"), const_cast<char *>(output.constData()), nullptr};
    tirvo::test::Guarded<Throwing> suite;
    // qExec() returns the number of failures: throwsTheClientsError and the row "throws" make 2.
    // The argument count 3 leaves out the closing nullptr.
    const int failed = QTest::qExec(&suite, 3, arguments);

    QFile logFile(dir.filePath(u"log.txt"_qs));
    // A log that cannot be opened reads as empty, so every expected line below is reported
    // missing.
    const QByteArray log = logFile.open(QIODevice::ReadOnly) ? logFile.readAll() : QByteArray();
    QStringList problems;
    if (failed != 2)
        problems << u"%1 functions failed, not 2"_qs.arg(failed);
    const QStringList expected{u"throwsTheClientsError"_qs, u"rows throws"_qs, u"rows passes"_qs,
                               u"runsAfterwards"_qs, u"cleanupTestCase"_qs};
    if (suite.ran != expected)
        problems << u"ran: "_qs + suite.ran.join(u", "_qs);
    for (const QByteArray &line :
         {QByteArray("FAIL!  : Throwing::throwsTheClientsError() exception escaped the test function: "
                     "tirvo::StateError: StateError: VPN could not start."),
          QByteArray("FAIL!  : Throwing::rows(throws) exception escaped the test function: "
                     "std::out_of_range: row out of range"),
          QByteArray("PASS   : Throwing::rows(passes)"), QByteArray("PASS   : Throwing::runsAfterwards()")}) {
        // A substring match: whatever else QTest puts around these texts does not matter, but
        // their spacing does.
        if (!log.contains(line))
            problems << u"no line \""_qs + QString::fromUtf8(line) + u'"';
    }
    if (!problems.isEmpty()) {
        // The temporary directory goes when main() returns, so the log is printed here.
        std::fprintf(stderr, "%s\n\nthe suite's log:\n%s", qPrintable(problems.join(u'\n')), log.constData());
        return 1;
    }
    std::printf("an exception failed its own test function; the rest ran\n");
    return 0;
}

#include "tst_guarded_test.moc"
