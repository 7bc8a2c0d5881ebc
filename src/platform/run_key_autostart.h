#pragma once

#include "core/services/autostart.h"

#include <QString>
#include <QStringList>

namespace tirvo {

// The Windows way: a value of the user's Run key, which Windows runs at log-in (the key is
// kRunKey below). The value is the truth: a user who
// deletes it in the Task Manager's start-up list or the registry has switched it off.
//
// Only a value whose program (its first, quoted word) has this program's file name is ours.
// Another program's value of the same name reads off, is never removed, and is not written
// over: switching on fails instead.
class RunKeyAutostart : public Autostart
{
public:
    // `program` with `arguments` is what Windows runs. `key`: the registry key in QSettings'
    // native form (the user's Run key unless a test gives one of its own).
    RunKeyAutostart(QString program, QStringList arguments, QString key = QString::fromLatin1(kRunKey));

    bool isEnabled() const override;
    // Raises Failure, also when switching on would replace another program's value.
    void setEnabled(bool enabled) override;

    // The value's text: the program's native path in quotes, then the arguments, each quoted
    // where it holds a space. Raises Failure for a program or argument that no command line
    // can hold (a quote or a control character).
    static QString commandLine(const QString &program, const QStringList &arguments);

    static constexpr auto kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr auto kValueName = "TIRVO VPN";

private:
    // Whether the value's text runs this program.
    bool isOurs(const QString &value) const;

    QString m_program;
    QStringList m_arguments;
    QString m_key;
};

} // namespace tirvo
