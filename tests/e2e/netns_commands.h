#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

// Running commands, and commands inside the test namespaces, for the end-to-end tests.
namespace tirvo::test {

inline const QString kClientNs = QStringLiteral("tirvo-e2e-c");
inline const QString kServerNs = QStringLiteral("tirvo-e2e-s");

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

inline Run in(const QString &ns, const QStringList &command)
{
    return run(QStringLiteral("ip"), QStringList{"netns", "exec", ns} + command);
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

} // namespace tirvo::test
