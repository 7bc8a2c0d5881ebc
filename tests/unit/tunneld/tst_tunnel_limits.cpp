// The helper against its own clients, tools and processes: a tool that cannot start, a user
// who opens connection after connection, a client that sends without reading, an engine that
// stops answering, a process that calls itself the engine, a search domain that looks like an
// option, an operation that fails half-way, a task nobody awaits that throws. None of them
// may stall the helper, take its socket away or steer what it does.
#include "fixtures/task_helpers.h"
#include "fixtures/test_files.h"
#include "tunneld/core/control_server.h"
#include "tunneld/linux/engine_state.h"
#include "tunneld/core/operation_lock.h"
#include "tunneld/linux/process_runner.h"
#include "tunneld/core/request_turns.h"
#include "common/run_detached.h"
#include "tunneld/linux/tunnel_dns.h"
#include "tunneld/linux/tunnel_engine.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QProcess>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

using namespace tirvo::tunneld;
using namespace std::chrono_literals;

namespace {

using tirvo::test::writeFile;

// A connection made with the system's calls alone, so that the test decides when it reads.
int rawConnect(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()));
    QElapsedTimer waited;
    waited.start();
    // A full backlog answers EAGAIN until the server has accepted the earlier ones.
    while (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EAGAIN || waited.elapsed() > 5000) {
            ::close(fd);
            return -1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return fd;
}

int openDescriptors()
{
    return int(QDir(u"/proc/self/fd"_qs).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// How an operation that holds the lock ends.
enum class Ending { Finishes, ReturnsEarly, Throws, HandsItOn };

QCoro::Task<> holdThenEnd(OperationLock *lock, Ending ending, OperationLock::Hold *keeper, QStringList *log)
{
    auto hold = co_await lock->acquire();
    log->append(u"holder"_qs);
    co_await QCoro::sleepFor(20ms); // long enough for the other to queue up behind it
    if (ending == Ending::Throws)
        throw std::runtime_error("a step failed");
    if (ending == Ending::ReturnsEarly)
        co_return;
    if (ending == Ending::HandsItOn)
        *keeper = std::move(hold);
    co_await QCoro::sleepFor(1ms);
}

QCoro::Task<> takeInTurn(OperationLock *lock, QStringList *log, QString name = u"next"_qs)
{
    const auto hold = co_await lock->acquire();
    log->append(name);
}

// A request waiting for its turn: logs its name once it holds the lock (and gives it back at
// once), or its name and why it lost its turn.
QCoro::Task<> requestTurn(RequestTurns *turns, RequestTurns::Kind kind, const void *client, unsigned uid,
                          QString name, QStringList *log)
{
    const auto turn = co_await turns->wait(kind, client, uid);
    log->append(turn ? name : name + u": "_qs + QString::fromStdString(turn.lostBecause));
}

using Kind = RequestTurns::Kind;
const QString kReplaced = QString::fromLatin1(RequestTurns::kReplaced);
const QString kStopCame = QString::fromLatin1(RequestTurns::kStopCame);
const QString kEnding = QString::fromLatin1(RequestTurns::kEnding);
const QString kClientGone = QString::fromLatin1(RequestTurns::kClientGone);

enum class Failure { StdException, Other };

QCoro::Task<> failing(Failure failure, bool waitsFirst)
{
    if (waitsFirst)
        co_await QCoro::sleepFor(1ms);
    if (failure == Failure::StdException)
        throw std::runtime_error("the engine went away");
    throw 42;
}

// What is written to stderr, the helper's journal, while this lives.
class JournalCapture
{
public:
    JournalCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~JournalCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    QByteArray text() const
    {
        std::fflush(stderr);
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Failure)

class TestTunnelLimits : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void toolThatCannotStartFailsAtOnce_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("missing interpreter") << u"bad-interpreter"_qs;
        QTest::newRow("no such file") << u"/nonexistent/resolvconf"_qs;
        QTest::newRow("bare name") << u"true"_qs; // would come from the helper's PATH
    }

    void toolThatCannotStartFailsAtOnce()
    {
        QFETCH(QString, program);
        if (program == u"bad-interpreter") {
            program = m_dir.filePath(u"resolvconf"_qs);
            writeFile(program, "#!/nonexistent/sh\nexit 0\n", true);
        }
        QElapsedTimer timer;
        timer.start();
        const ProcessResult result = tirvo::test::await(runProcess(program, {u"-a"_qs}, {}, 10000));
        QVERIFY(!result.started);
        QVERIFY(!result.ran);
        // The client gives up after 10 s; a failed start must not use any of that.
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));

        const ProcessResult ran = tirvo::test::await(runProcess(u"/bin/sh"_qs, {u"-c"_qs, u"echo hi"_qs}, {}, 10000));
        QVERIFY(ran.started && ran.ran);
        QCOMPARE(ran.output, QByteArray("hi\n"));
    }

    // Tools come from one given folder or the system's, by full path: never from PATH, the
    // working folder, or a folder list hidden in the option.
    void toolsComeFromFixedFolders()
    {
        const QString dir = m_dir.filePath(u"tools"_qs);
        const QString colon = m_dir.filePath(u"a:b"_qs);
        QVERIFY(QDir().mkpath(dir) && QDir().mkpath(colon) && QDir().mkpath(m_dir.filePath(u"b"_qs)));
        writeFile(QDir(dir).filePath(u"ip"_qs), "#!/bin/sh\n", true);
        writeFile(QDir(dir).filePath(u"not-executable"_qs), "#!/bin/sh\n");
        writeFile(QDir(colon).filePath(u"tirvo-only-here"_qs), "#!/bin/sh\n", true);
        writeFile(m_dir.filePath(u"b/tirvo-in-b"_qs), "#!/bin/sh\n", true);

        QCOMPARE(findTool(u"ip"_qs, dir), QDir(dir).filePath(u"ip"_qs)); // the given folder first
        QVERIFY(findTool(u"sh"_qs, dir).startsWith(u'/'));                  // else the system's
        QCOMPARE(findTool(u"not-executable"_qs, dir), QString());
        QCOMPARE(findTool(u"tirvo-no-such-tool"_qs, dir), QString());
        QCOMPARE(findTool(u"tirvo-only-here"_qs, colon), QDir(colon).filePath(u"tirvo-only-here"_qs));
        QCOMPARE(findTool(u"tirvo-in-b"_qs, colon), QString()); // "a:b" is one folder
        QVERIFY(QDir::setCurrent(dir));
        QCOMPARE(findTool(u"ip"_qs, u"."_qs).startsWith(dir), false); // a relative folder is ignored
        QVERIFY(QDir::setCurrent(QDir::rootPath()));
    }

    void connectionFlood_data()
    {
        QTest::addColumn<int>("perUser");
        QTest::addColumn<int>("total");
        QTest::newRow("capped per user") << 32 << 64;
        // No cap in the way: the system runs out of descriptors, and the socket comes back.
        QTest::newRow("descriptors run out") << 5000 << 5000;
    }

    // 1,100 connections from one user: the helper keeps its socket (or makes it again) and
    // answers a new client once the flood has gone.
    void connectionFlood()
    {
        QFETCH(int, perUser);
        QFETCH(int, total);
        const QString path = m_dir.filePath(u"flood-%1.sock"_qs.arg(perUser));
        ControlServer::Limits limits;
        limits.clientsPerUser = perUser;
        limits.clients = total;
        ControlServer server(ControlServer::Access{{unsigned(::getuid())}, {}}, limits);
        server.greeting = [] { return ControlServer::Json{{"event", "stage"}, {"stage", "disconnected"}}; };
        QString error;
        QVERIFY2(server.listen(path, &error), qPrintable(error));

        // Room for the flood's own ends and a capped server, not for both ends of every one.
        rlimit original{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
        rlimit lowered = original;
        lowered.rlim_cur = rlim_t(openDescriptors() + 1100 + 300);
        QVERIFY(lowered.rlim_cur <= original.rlim_max);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        QList<int> flood;
        const auto restore = qScopeGuard([&] {
            for (int fd : flood)
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &original);
        });
        for (int i = 0; i < 1100; ++i) {
            const int fd = rawConnect(path);
            if (fd < 0)
                break; // the socket is gone
            flood.append(fd);
        }
        QTest::qWait(100);
        if (perUser < 1100) {
            QCOMPARE(flood.size(), 1100);
            QVERIFY(server.isListening());
            QVERIFY2(server.clientCount() <= perUser, qPrintable(QString::number(server.clientCount())));
        }
        for (int fd : flood)
            ::close(fd);
        flood.clear();

        QTRY_VERIFY_WITH_TIMEOUT(server.isListening(), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 0, 3000); // the flood's places are free again
        QLocalSocket client;
        client.connectToServer(path);
        QVERIFY(client.waitForConnected(3000));
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine(), 3000);
        QVERIFY(client.readLine().contains("\"stage\""));
    }

    void greedyClient_data()
    {
        QTest::addColumn<QByteArray>("chunk"); // sent again and again, nothing ever read
        QTest::newRow("partial line") << QByteArray(64 * 1024, 'x');
        QTest::newRow("unread replies") << QByteArray("nonsense\n").repeated(8 * 1024);
        QTest::newRow("unanswered requests") << QByteArray(R"({"id":1,"op":"wait"})" "\n");
    }

    // A client that sends without reading is dropped before it makes the helper hold more
    // than a bounded amount for it; another client is served all along.
    void greedyClient()
    {
        QFETCH(QByteArray, chunk);
        const QString path = m_dir.filePath(u"greedy-%1.sock"_qs.arg(QTest::currentDataTag()).replace(u' ', u'-'));
        ControlServer::Limits limits;
        limits.lineBytes = 256 * 1024;
        limits.unreadBytes = 256 * 1024;
        limits.waitingRequests = 4;
        ControlServer server(ControlServer::Access{{unsigned(::getuid())}, {}}, limits);
        int requests = 0;
        server.onRequest = [&requests](QLocalSocket *, ControlServer::Json) { ++requests; }; // never answered
        QString error;
        QVERIFY2(server.listen(path, &error), qPrintable(error));

        const int fd = rawConnect(path);
        QVERIFY(fd >= 0);
        const auto closeIt = qScopeGuard([fd] { ::close(fd); });
        QTRY_COMPARE(server.clientCount(), 1);
        qint64 sent = 0;
        bool dropped = false;
        // Far more than the limits allow: 64 MiB at most.
        for (int i = 0; i < 64 * 1024 * 1024 / chunk.size() && !dropped; ++i) {
            const ssize_t written = ::send(fd, chunk.constData(), std::size_t(chunk.size()), MSG_NOSIGNAL);
            if (written > 0)
                sent += written;
            else if (errno != EAGAIN)
                dropped = true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            dropped = dropped || server.clientCount() == 0;
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 0, 3000);
        qInfo("%s: dropped after %lld bytes sent", QTest::currentDataTag(), sent);
        QVERIFY(requests <= limits.waitingRequests);
    }

    // Search domains reach resolvectl as domains, after "--", even one that starts with "-":
    // the "~." that sends every name through the tunnel is never read as an option. The
    // settings are made side by side, so each call writes its line at once, in any order.
    void searchDomainsAreNeverOptions()
    {
        const QString calls = m_dir.filePath(u"resolvectl-calls"_qs);
        const QString tool = m_dir.filePath(u"resolvectl"_qs);
        writeFile(tool, "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> " + calls.toUtf8() + "\n", true);
        TunnelDns::Tools tools;
        tools.resolvectl = tool;
        TunnelDns dns(tools);
        QVERIFY(tirvo::test::await(dns.apply(TunnelRecord::Dns::Resolved, u"wg0"_qs, {u"10.9.0.1"_qs},
                                             {u"-x.example"_qs, u"corp.example"_qs})));
        QFile file(calls);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.contains(QByteArray("[domain][wg0][--][~.][-x.example][corp.example]")), lines.join(" ").constData());
    }

    // A recorded engine is taken over (and later signalled) only when it is root's own
    // wireguard-go, started when the record says: not any process that calls itself so.
    void engineIsRecognisedByMoreThanItsName()
    {
        const QString fake = m_dir.filePath(u"wireguard-go"_qs);
        QVERIFY(QFile::copy(u"/bin/sh"_qs, fake));
        QVERIFY(QFile::setPermissions(fake, QFile::permissions(u"/bin/sh"_qs)));
        const auto startSleeper = [](const QString &program, const QStringList &arguments) {
            auto process = std::make_unique<QProcess>();
            process->start(program, arguments);
            process->waitForStarted();
            return process;
        };
        // Named wireguard-go in its arguments, running another program.
        auto disguised = startSleeper(u"/bin/bash"_qs, {u"-c"_qs, u"exec -a /tmp/wireguard-go /bin/sh -c 'sleep 60; :' tirvo-t0"_qs});
        // A program of that name, serving that interface.
        auto engine = startSleeper(fake, {u"-c"_qs, u"sleep 60; :"_qs, u"tirvo-t0"_qs});
        const auto end = qScopeGuard([&] {
            for (QProcess *p : {disguised.get(), engine.get()}) {
                p->kill();
                p->waitForFinished(3000);
            }
        });
        QTest::qWait(100); // bash has replaced itself
        const qint64 disguisedPid = disguised->processId();
        const qint64 enginePid = engine->processId();
        QVERIFY(QFile(u"/proc/%1/cmdline"_qs.arg(disguisedPid)).open(QIODevice::ReadOnly));
        QVERIFY(!TunnelEngine::isEngineProcess(disguisedPid, u"tirvo-t0"_qs, TunnelEngine::processStart(disguisedPid)));

        const qint64 started = TunnelEngine::processStart(enginePid);
        QVERIFY(started > 0);
        QVERIFY(!TunnelEngine::isEngineProcess(enginePid, u"tirvo-t0"_qs, started + 1)); // a pid given again
        QVERIFY(!TunnelEngine::isEngineProcess(enginePid, u"tirvo-t1"_qs, started));
        QCOMPARE(TunnelEngine::isEngineProcess(enginePid, u"tirvo-t0"_qs, started), ::geteuid() == 0);
    }

    // Reading an engine that does not answer (a stopped wireguard-go) gives up at its
    // deadline, and the event loop keeps running meanwhile.
    void silentEngineDoesNotBlockTheLoop()
    {
        QLocalServer silent;
        const QString path = m_dir.filePath(u"silent.sock"_qs);
        QVERIFY(silent.listen(path));
        QList<QLocalSocket *> held;
        connect(&silent, &QLocalServer::newConnection, this, [&] {
            while (QLocalSocket *s = silent.nextPendingConnection())
                held.append(s); // takes the question, never answers
        });
        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = 0;
        qint64 longestGap = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
        });
        ticker.start(5);
        const auto peers = tirvo::test::await(engine_state::readUserspaceAsync(path, 300ms));
        const qint64 took = clock.elapsed();
        QVERIFY(!peers);
        QVERIFY2(took >= 250 && took < 1000, qPrintable(QString::number(took)));
        // A read that blocked would hold the loop for its whole 300 ms.
        QVERIFY2(longestGap < 200, qPrintable(QString::number(longestGap)));

        // An engine that answers is read whole.
        QLocalServer answering;
        const QString answeringPath = m_dir.filePath(u"answering.sock"_qs);
        QVERIFY(answering.listen(answeringPath));
        connect(&answering, &QLocalServer::newConnection, this, [&] {
            QLocalSocket *s = answering.nextPendingConnection();
            connect(s, &QLocalSocket::readyRead, s, [s] {
                if (s->readAll().contains("get=1\n\n"))
                    s->write("public_key=" + QByteArray(32, 'a').toHex() + "\nlast_handshake_time_sec=7\nerrno=0\n\n");
            });
        });
        const auto answered = tirvo::test::await(engine_state::readUserspaceAsync(answeringPath, 1000ms));
        QVERIFY(answered);
        QCOMPARE(answered->size(), 1);
        QCOMPARE(answered->first().lastHandshake, 7);
        QVERIFY(!tirvo::test::await(engine_state::readUserspaceAsync(m_dir.filePath(u"gone.sock"_qs), 1000ms)));
    }

    // The next request gets the lock as soon as the one before it has ended, whichever way it
    // ended; one the lock was handed on with keeps it until it lets go.
    void lockIsGivenBackHoweverAnOperationEnds_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("finishes") << Ending::Finishes;
        QTest::newRow("returns early") << Ending::ReturnsEarly;
        QTest::newRow("throws half-way") << Ending::Throws;
        QTest::newRow("hands it on") << Ending::HandsItOn;
    }

    void lockIsGivenBackHoweverAnOperationEnds()
    {
        QFETCH(Ending, ending);
        OperationLock lock;
        OperationLock::Hold keeper;
        QStringList log;
        auto holder = holdThenEnd(&lock, ending, &keeper, &log);
        auto next = takeInTurn(&lock, &log);
        QCOMPARE(log, QStringList{u"holder"_qs});
        bool threw = false;
        try {
            tirvo::test::await(std::move(holder));
        } catch (const std::runtime_error &) {
            threw = true;
        }
        QCOMPARE(threw, ending == Ending::Throws);
        if (ending == Ending::HandsItOn) {
            QTest::qWait(50);
            QCOMPARE(log, QStringList{u"holder"_qs});
            QVERIFY(lock.isHeld());
            keeper = {};
        }
        QTRY_COMPARE(log, (QStringList{u"holder"_qs, u"next"_qs}));
        tirvo::test::await(std::move(next));
        QVERIFY(!lock.isHeld());
    }

    // Many waiting at once, each giving the lock back as soon as it has it (a burst of network
    // changes): each gets it in turn, in the order they asked, and nobody who asks meanwhile
    // slips in between.
    void waitersTakeTurnsInOrder()
    {
        OperationLock lock;
        OperationLock::Hold keeper;
        QStringList log;
        auto holder = holdThenEnd(&lock, Ending::Finishes, &keeper, &log);
        std::vector<QCoro::Task<>> waiters;
        for (int i = 0; i < 5; ++i)
            waiters.push_back(takeInTurn(&lock, &log, QString::number(i)));
        tirvo::test::await(std::move(holder));
        auto late = takeInTurn(&lock, &log, u"late"_qs);
        for (auto &waiter : waiters)
            tirvo::test::await(std::move(waiter));
        tirvo::test::await(std::move(late));
        QCOMPARE(log, (QStringList{u"holder"_qs, u"0"_qs, u"1"_qs, u"2"_qs, u"3"_qs, u"4"_qs, u"late"_qs}));
        QVERIFY(!lock.isHeld());
    }

    // Who gets a turn while an operation runs: a stop goes ahead of everything waiting in
    // order and every start gives way to it; a user has one start waiting at most; a client
    // that has gone takes its waiting requests with it, but a stop it asked for; the end
    // withdraws everyone, and refuses whoever asks later.
    void requestsWaitByTheQueuesRules_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("a stop goes first, starts give way")
                << u"start a 1, start b 2, other c 1, stop d 3"_qs
                << QStringList{u"a: "_qs + kStopCame, u"b: "_qs + kStopCame, u"d"_qs, u"c"_qs};
        QTest::newRow("one start a user")
                << u"start a 1, start b 2, start c 1"_qs << QStringList{u"a: "_qs + kReplaced, u"b"_qs, u"c"_qs};
        QTest::newRow("a later stop behind an earlier one")
                << u"stop a 1, other b 1, stop c 2"_qs << QStringList{u"a"_qs, u"c"_qs, u"b"_qs};
        QTest::newRow("a gone client's requests, but its stop")
                << u"stop d 1 x, start a 1 x, other b 1 x, other c 2, gone x"_qs
                << QStringList{u"a: "_qs + kClientGone, u"b: "_qs + kClientGone, u"d"_qs, u"c"_qs};
        QTest::newRow("the end, and a request after it")
                << u"start a 1, stop b 2, end, other c 3"_qs
                << QStringList{u"c: "_qs + kEnding, u"a: "_qs + kStopCame, u"b: "_qs + kEnding};
    }

    void requestsWaitByTheQueuesRules()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, expected);
        OperationLock lock;
        RequestTurns turns(lock);
        QStringList log;
        std::vector<QCoro::Task<>> waiting;
        const int clientX = 0;
        const std::array<int, 8> others{};
        {
            const auto holder = tirvo::test::await(lock.acquire());
            for (const QString &step : scenario.split(u", "_qs)) {
                const QStringList words = step.split(u' ');
                if (words[0] == u"gone") {
                    turns.clientGone(&clientX);
                } else if (words[0] == u"end") {
                    turns.end();
                } else {
                    const Kind kind = words[0] == u"start" ? Kind::Start : words[0] == u"stop" ? Kind::Stop : Kind::Other;
                    const void *client = words.value(3) == u"x" ? static_cast<const void *>(&clientX)
                                                                 : static_cast<const void *>(&others.at(waiting.size()));
                    waiting.push_back(requestTurn(&turns, kind, client, words[2].toUInt(), words[1], &log));
                }
            }
            QTest::qWait(20); // those that lost their turn resume before the holder lets go
        }
        for (auto &task : waiting)
            tirvo::test::await(std::move(task));
        QCOMPARE(log, expected);
        QVERIFY(!lock.isHeld());
        QCOMPARE(turns.waiting(), 0);
    }

    // The queue one user can build (64 connections of 15 starts each, the rest waiting
    // behind a running start) holds one start, and another user's stop is next in turn.
    void aQueueOfStartsHoldsNoStopUp()
    {
        OperationLock lock;
        RequestTurns turns(lock);
        QStringList log;
        std::vector<QCoro::Task<>> waiting;
        std::array<int, 64> clients{};
        {
            const auto running = tirvo::test::await(lock.acquire());
            for (int i = 0; i < 960; ++i)
                waiting.push_back(requestTurn(&turns, Kind::Start, &clients[std::size_t(i % 64)], 1000,
                                              u"start"_qs, &log));
            QTRY_COMPARE(log.count(u"start: "_qs + kReplaced), 959);
            waiting.push_back(requestTurn(&turns, Kind::Stop, &turns, 1001, u"stop"_qs, &log));
        }
        for (auto &task : waiting)
            tirvo::test::await(std::move(task));
        QCOMPARE(log.mid(959), (QStringList{u"start: "_qs + kStopCame, u"stop"_qs}));
        QCOMPARE(turns.waiting(), 0);
    }

    // A task nobody awaits that throws is named in the journal, and the helper goes on.
    void detachedTaskFailureIsLogged_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<bool>("waitsFirst");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("at once") << Failure::StdException << false << QByteArray("tirvo-tunneld: the engine went away\n");
        QTest::newRow("after a wait") << Failure::StdException << true << QByteArray("tirvo-tunneld: the engine went away\n");
        QTest::newRow("no std::exception") << Failure::Other << true << QByteArray("tirvo-tunneld: unknown error\n");
    }

    void detachedTaskFailureIsLogged()
    {
        QFETCH(Failure, failure);
        QFETCH(bool, waitsFirst);
        QFETCH(QByteArray, line);
        const JournalCapture journal;
        runDetached(failing(failure, waitsFirst));
        QTRY_VERIFY2(journal.text().contains(line), journal.text().constData());
    }
};

QTEST_GUILESS_MAIN(TestTunnelLimits)
#include "tst_tunnel_limits.moc"
