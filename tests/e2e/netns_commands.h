#pragma once

#include "fixtures/time_limits.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

// Running commands, and commands inside the test namespaces, for the end-to-end tests.
namespace tirvo::test {

// This run's laboratory tag (scripts/lab's TIRVO_LAB_TAG): the one given, else this process's
// id, so that two runs on one machine (a developer's and CI's, or two of one build) each have
// laboratories of their own; scripts/lab takes down those whose run's process has ended. It
// is put in this process's environment for every scripts/lab the test starts.
inline const QString &labTag()
{
    static const QString tag = [] {
        QString given = qEnvironmentVariable("TIRVO_LAB_TAG");
        if (given.isEmpty()) {
            given = QString::number(::getpid());
            qputenv("TIRVO_LAB_TAG", given.toLatin1());
        }
        return given;
    }();
    return tag;
}

// A laboratory profile's namespaces, and where it keeps each namespace's own mounts (its /etc
// and /run), named as scripts/lab names them for this run.
struct LabNames
{
    QString server, client, pins;
};

inline LabNames labNames(const QString &profileBase)
{
    const QString name = profileBase + u'-' + labTag();
    return {name + u"-s"_qs, name + u"-c"_qs, u"/run/"_qs + name};
}

// The tests' laboratory (scripts/lab --profile tests).
inline const LabNames kTestsLab = labNames(u"tirvo-e2e"_qs);
inline const QString kClientNs = kTestsLab.client;
inline const QString kServerNs = kTestsLab.server;
inline const QString kMountPins = kTestsLab.pins;

struct Run
{
    int exitCode; // -1 when it did not end normally
    QString output; // standard output and error together
};

inline Run run(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!input.isEmpty()) {
        p.write(input);
        p.closeWriteChannel();
    }
    p.waitForFinished(30000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// The tests' laboratory up, its keys (client.key, server.pub) in `stateDir`; or down.
inline Run labUp(const QString &stateDir)
{
    return run(QStringLiteral(TIRVO_LAB), {"up", "--profile", "tests", stateDir});
}

inline Run labDown()
{
    return run(QStringLiteral(TIRVO_LAB), {"down", "--profile", "tests"});
}

// nsenter's arguments that put a command into `ns` with the files it sees there (kept under
// `pins`, the laboratory profile's).
inline QStringList enter(const QString &ns, const QString &pins = kMountPins)
{
    return {u"--net=/run/netns/"_qs + ns, u"--mount="_qs + pins + u'/' + ns, u"--"_qs};
}

inline Run in(const QString &ns, const QStringList &command, const QByteArray &input = {},
              const QString &pins = kMountPins)
{
    return run(QStringLiteral("nsenter"), enter(ns, pins) + command, input);
}

// A packet capture (tcpdump) of what leaves `interfaceName` in namespace `ns`, matching
// `filter`; ready once it says it listens.
class Capture
{
public:
    Capture(const QString &ns, const QString &pins, const QString &interfaceName, const QString &filter)
    {
        m_dump.start(QStringLiteral("nsenter"),
                     enter(ns, pins)
                             + QStringList{"tcpdump", "-i", interfaceName, "-nn", "-l", "-Q", "out", "-Z", "root", filter});
        m_dump.waitForStarted();
        // A capture that is not yet listening sees nothing, and a leak would pass unseen.
        QElapsedTimer waited;
        waited.start();
        QByteArray said;
        while (!said.contains("listening on") && m_dump.state() == QProcess::Running
               && waited.elapsed() < scaled(10000)) {
            m_dump.waitForReadyRead(50);
            said += m_dump.readAllStandardError();
        }
        if (!said.contains("listening on"))
            qWarning("tcpdump did not start listening on %s: %s", qPrintable(interfaceName), said.constData());
    }
    ~Capture() { stop(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // What it saw, a line a packet; it stops capturing.
    QStringList packets()
    {
        stop();
        return QString::fromUtf8(m_dump.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    void stop()
    {
        if (m_dump.state() == QProcess::NotRunning)
            return;
        QTest::qWait(300); // the last packets reach it
        ::kill(pid_t(m_dump.processId()), SIGINT);
        m_dump.waitForFinished(5000);
    }

    QProcess m_dump;
};

// The processes in network namespace `ns` running `program` with `argument` among their
// arguments: told apart by their namespace, not by name, so that the same program elsewhere
// on this machine (another laboratory, a user's own tunnel) is never counted or touched.
inline QList<qint64> processesIn(const QString &ns, const QByteArray &program, const QByteArray &argument)
{
    struct stat wanted {};
    if (::stat(qPrintable(u"/run/netns/"_qs + ns), &wanted) != 0)
        return {};
    QList<qint64> found;
    for (const QString &entry : QDir(u"/proc"_qs).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        struct stat net {};
        if (!isPid || ::stat(qPrintable(u"/proc/%1/ns/net"_qs.arg(pid)), &net) != 0 || net.st_dev != wanted.st_dev
            || net.st_ino != wanted.st_ino)
            continue;
        QFile cmdline(u"/proc/%1/cmdline"_qs.arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (arguments.first().split('/').last() == program && arguments.mid(1).contains(argument))
            found.append(pid);
    }
    return found;
}

// What a tunnel may leave behind in the client's namespace, as text: links, routes, IPv6
// routes, routing rules, the resolver's file, and the helper's records in `stateDir`.
inline QString machineState(const QString &stateDir)
{
    QString state;
    for (const QStringList &command : {QStringList{"ip", "-br", "link"}, QStringList{"ip", "route", "show"},
                                       QStringList{"ip", "-6", "route", "show"}, QStringList{"ip", "rule", "show"},
                                       QStringList{"ip", "-6", "rule", "show"}, QStringList{"cat", "/etc/resolv.conf"}})
        state += in(kClientNs, command).output;
    return state + QDir(stateDir).entryList(QDir::Files).join(u',');
}

// This machine's own files that the helper's tools write when they run without the
// namespaces' private /etc and /run (resolvconf and its subscribers, wireguard-go's control
// sockets, "ip netns exec"'s folder), one line per file: its name, kind, mode and content's
// hash. Only these paths are looked at.
inline QStringList hostFilesTheToolsWrite()
{
    QStringList paths;
    for (const QString &name : QDir(u"/etc"_qs).entryList({u"resolv.conf*"_qs}, QDir::AllEntries | QDir::System))
        paths << u"/etc/"_qs + name;
    paths << u"/etc/netns"_qs << u"/etc/unbound"_qs << u"/etc/pdnsd.conf"_qs << u"/run/resolvconf"_qs
          << u"/run/dnsmasq"_qs << u"/run/wireguard"_qs;
    const auto describe = [](const QString &path) {
        const QFileInfo info(path);
        const QString mode = QString::number(int(info.permissions()), 16);
        if (info.isSymLink())
            return path + u" -> "_qs + info.symLinkTarget();
        if (info.isDir())
            return path + u"/ "_qs + mode;
        if (!info.isFile())
            return path + u" (special) "_qs + mode;
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const bool read = file.open(QIODevice::ReadOnly) && hash.addData(&file);
        return path + u' ' + mode + u' ' + (read ? QString::fromLatin1(hash.result().toHex()) : u"unreadable"_qs);
    };
    QStringList lines;
    for (const QString &path : std::as_const(paths)) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink()) {
            lines << path + u" absent"_qs;
            continue;
        }
        QStringList entries{describe(path)};
        if (info.isDir() && !info.isSymLink()) {
            QDirIterator it(path, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                entries << describe(it.next());
        }
        entries.sort();
        lines += entries;
    }
    return lines;
}

} // namespace tirvo::test
