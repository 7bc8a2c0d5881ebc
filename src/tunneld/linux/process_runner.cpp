#include "tunneld/linux/process_runner.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>

#include <algorithm>

#include <cstdio>

namespace tirvo::tunneld {

namespace {

using namespace std::chrono_literals;

// A start that the system has not confirmed by then never will: the child is stuck before exec.
constexpr auto kStartWithin = 3000ms;

// QProcess's own state signal cannot be awaited directly (it carries a private tag).
class StartWatch : public QObject
{
    Q_OBJECT

public:
    explicit StartWatch(QProcess *process)
    {
        connect(process, &QProcess::stateChanged, this, [this] { emit settled(); });
    }

signals:
    void settled();
};

} // namespace

QCoro::Task<bool> waitForStart(QProcess *process, std::chrono::milliseconds within)
{
    const QPointer<QProcess> watched(process);
    StartWatch watch(process);
    const QDeadlineTimer until(within);
    // The state is checked before each wait: a change that came first is not missed.
    while (watched && watched->state() == QProcess::Starting && !until.hasExpired())
        co_await qCoro(&watch, &StartWatch::settled, std::chrono::milliseconds(std::max<qint64>(until.remainingTime(), 0)));
    co_return watched && watched->state() == QProcess::Running;
}

const QStringList &systemToolFolders()
{
    static const QStringList kFolders{u"/usr/local/sbin"_qs, u"/usr/local/bin"_qs, u"/usr/sbin"_qs,
                                      u"/usr/bin"_qs,        u"/sbin"_qs,           u"/bin"_qs};
    return kFolders;
}

QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), systemToolFolders().join(u':'));
    return environment;
}

QString findTool(const QString &name, const QString &toolDir)
{
    QStringList folders = systemToolFolders();
    if (!toolDir.isEmpty())
        folders.prepend(toolDir);
    for (const QString &folder : folders) {
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QFileInfo tool(QDir(folder).filePath(name));
        if (tool.isFile() && tool.isExecutable())
            return tool.absoluteFilePath();
    }
    return {};
}

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      QProcessEnvironment environment, int timeoutMs, QByteArray input)
{
    ProcessResult result;
    // A bare name would be looked up in the helper's own PATH or working folder.
    if (!QDir::isAbsolutePath(program)) {
        std::fprintf(stderr, "tirvo-tunneld: a tool is missing (%s)\n",
                     program.isEmpty() ? "not installed when looked up" : qPrintable(program));
        co_return result;
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(u"/"_qs);
    process.start(QIODevice::ReadWrite);
    if (!co_await waitForStart(&process, kStartWithin)) {
        std::fprintf(stderr, "tirvo-tunneld: cannot start %s: %s\n", qPrintable(program),
                     qPrintable(process.errorString()));
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        co_return result;
    }
    result.started = true;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!co_await qCoro(process).waitForFinished(std::chrono::milliseconds(timeoutMs))) {
        // A program that cleans up after itself gets the chance to.
        process.terminate();
        if (!co_await qCoro(process).waitForFinished(std::chrono::milliseconds(3000))) {
            process.kill();
            process.waitForFinished(1000);
        }
        co_return result;
    }
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    co_return result;
}

} // namespace tirvo::tunneld

#include "process_runner.moc"
