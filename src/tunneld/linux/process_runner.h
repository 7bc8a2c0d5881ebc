#pragma once

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>

class QProcess;

namespace tirvo::tunneld {

struct ProcessResult
{
    bool started = false; // the program could be executed at all
    bool ran = false;     // started and finished within the time limit
    int exitCode = -1;
    QByteArray output; // standard output
    QByteArray errors; // standard error
};

// Runs a program given by its absolute path, with arguments (never through a shell), and
// waits for it without blocking the event loop.
// `input`, when given, is its standard input. A program that cannot be started fails at
// once; one that outlives the time limit gets SIGTERM and a moment to end before SIGKILL.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      QProcessEnvironment environment, int timeoutMs = 30000,
                                      QByteArray input = {});

// Waits until `process` has started (true) or failed to (false, at once), at most `within`.
// QProcess reports a failed start (a missing program or interpreter) as an error, never as
// `started`, so waiting for `started` alone would take the whole time.
QCoro::Task<bool> waitForStart(QProcess *process, std::chrono::milliseconds within);

// Where the helper takes its tools from: `toolDir` (when given) first, then the system's
// own folders; never the helper's PATH or working folder. Empty when it is not there.
QString findTool(const QString &name, const QString &toolDir);

// The system's folders for tools, in the order they are searched; also the tools' own PATH.
const QStringList &systemToolFolders();

// The environment every tool runs in: PATH naming the system's folders, nothing else of the
// environment the helper was started with.
QProcessEnvironment toolEnvironment();

} // namespace tirvo::tunneld
