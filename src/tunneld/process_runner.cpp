#include "tunneld/process_runner.h"

#include <QCoro/QCoroProcess>
#include <QProcess>

namespace tirvo::tunneld {

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      QProcessEnvironment environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    ProcessResult result;
    if (!co_await qCoro(process).waitForStarted())
        co_return result;
    if (!co_await qCoro(process).waitForFinished(std::chrono::milliseconds(timeoutMs))) {
        process.kill();
        process.waitForFinished(1000);
        co_return result;
    }
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    co_return result;
}

} // namespace tirvo::tunneld
