/*
 * Runs one child process as a coroutine: start it, feed its standard input, wait, then collect the
 * exit state and both output streams. A failed start or a timeout returns the default result, with
 * ran false and exitCode -1.
 */
#include "tunneld/process_runner.h"

#include <QCoro/QCoroProcess>
#include <QProcess>

namespace tirvo::tunneld {

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      QProcessEnvironment environment, int timeoutMs, QByteArray input)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadWrite);
    ProcessResult result;
    if (!co_await qCoro(process).waitForStarted())
        co_return result;
    if (!input.isEmpty())
        process.write(input);
    // Without an end of file here, a program that reads its input to the end would wait until the
    // time limit.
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
    // After a crash ran stays false, though output and errors are still filled in.
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    co_return result;
}

} // namespace tirvo::tunneld
