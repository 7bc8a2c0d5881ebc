#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QUrl>

#include <chrono>

namespace tirvo::browser {

// Opens `url` in the user's default web browser and tells whether it opened: false when the
// system has no way to open it (no browser, no opener, the opener refused it).
QCoro::Task<bool> open(QUrl url);

// The same through a given opener program and its arguments before the address (tests);
// an opener that is still running after `settle` has handed the address to a browser that
// stays in the foreground, which counts as opened.
QCoro::Task<bool> openWith(QString program, QStringList arguments, QUrl url,
                           std::chrono::milliseconds settle = std::chrono::seconds(5));

} // namespace tirvo::browser
