/*
 * Numbers the SIDs the process meets and gives a SID's text back for its number. Both directions
 * share one table under one mutex. Numbers start at 1 and entries are not removed, so a number
 * keeps its meaning until the process ends.
 */
#include "tunneld/windows/account_ids.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

namespace tirvo::tunneld::win {

namespace {

struct Table
{
    QMutex mutex;
    QHash<QString, unsigned> ids;
    QStringList sids; // by id - 1
};

Table &table()
{
    static Table instance;
    return instance;
}

} // namespace

unsigned accountId(const QString &sid)
{
    Table &t = table();
    const QMutexLocker lock(&t.mutex);
    // Upper case makes "s-1-5-18" and "S-1-5-18" one account with one number.
    const QString key = sid.toUpper();
    if (const auto found = t.ids.constFind(key); found != t.ids.cend())
        return *found;
    t.sids.append(key);
    const auto id = unsigned(t.sids.size());
    t.ids.insert(key, id);
    return id;
}

QString sidText(void *sid)
{
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(static_cast<PSID>(sid), &text))
        return {};
    // The text is copied before the system's buffer is freed with LocalFree, as its allocator
    // requires.
    QString result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

QString sidOfAccount(unsigned id)
{
    Table &t = table();
    const QMutexLocker lock(&t.mutex);
    return id >= 1 && id <= unsigned(t.sids.size()) ? t.sids.at(qsizetype(id) - 1) : QString();
}

} // namespace tirvo::tunneld::win
