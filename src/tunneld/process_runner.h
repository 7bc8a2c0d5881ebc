#pragma once

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QStringList>

namespace tirvo::tunneld {

struct ProcessResult
{
    bool ran = false; // started and finished within the time limit
    int exitCode = -1;
    QByteArray output; // standard output
    QByteArray errors; // standard error
};

// Runs a program with arguments (never through a shell) and waits for it without blocking
// the event loop.
// `input`, when given, is its standard input. A program that outlives the time limit gets
// SIGTERM and a moment to end before SIGKILL.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      QProcessEnvironment environment, int timeoutMs = 30000,
                                      QByteArray input = {});

} // namespace tirvo::tunneld
