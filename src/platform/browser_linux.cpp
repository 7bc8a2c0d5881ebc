#include "platform/browser.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QProcess>
#include <QPromise>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace tirvo::browser {

// QDesktopServices answers true as soon as xdg-open has started, whether or not anything can
// open the page; xdg-open's own exit status is the answer (0: opened; 3: no tool for it;
// 4: the tool failed). The address is one argument of its own: nothing is run by a shell.
QCoro::Task<bool> openWith(QString program, QStringList arguments, QUrl url, std::chrono::milliseconds settle)
{
    if (!url.isValid() || program.isEmpty())
        co_return false;
    arguments.append(url.toString(QUrl::FullyEncoded));
    // Owned by the application, not this wait: an opener still running when the wait ends
    // (a browser in its foreground) is left to finish on its own and then goes.
    auto *process = new QProcess(QCoreApplication::instance());
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Whichever comes first answers: the opener's end, its failure to start, or the settle
    // time with it still running.
    auto answer = std::make_shared<QPromise<bool>>();
    answer->start();
    QFuture<bool> outcome = answer->future();
    const auto settleWith = [answer](bool opened) {
        if (!answer->future().isFinished()) {
            answer->addResult(opened);
            answer->finish();
        }
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, settleWith](int exitCode, QProcess::ExitStatus status) {
                         settleWith(status == QProcess::NormalExit && exitCode == 0);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, settleWith](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        settleWith(false);
        process->deleteLater();
    });
    QTimer::singleShot(settle, process, [settleWith] { settleWith(true); });
    process->start();
    co_return co_await outcome;
}

QCoro::Task<bool> open(QUrl url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    co_return co_await openWith(opener, {}, std::move(url));
}

} // namespace tirvo::browser
