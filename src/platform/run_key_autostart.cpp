/*
 * Switches start-up at log-in on and off through one registry value, and reads the same value back
 * to tell its state. Both directions first ask isOurs(), which compares program file names only,
 * so a value written from another folder still counts. setEnabled() ends by calling isEnabled() to
 * confirm the change.
 */
#include "platform/run_key_autostart.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace tirvo {

namespace {

bool holdsNoQuoteOrControl(const QString &text)
{
    for (const QChar c : text) {
        if (c == u'"' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// The program of a command line: its first word, quoted or not.
QString programOf(const QString &commandLine)
{
    const QString line = commandLine.trimmed();
    if (line.startsWith(u'"')) {
        const qsizetype end = line.indexOf(u'"', 1);
        // For "C:\A B\x.exe" --tray the closing quote is at 13, so the 12 characters from 1 are
        // the program. A quote left open gives an empty program, which isOurs() turns down.
        return end < 0 ? QString() : line.mid(1, end - 1);
    }
    return line.section(u' ', 0, 0);
}

QString fileNameOf(const QString &path)
{
    return QFileInfo(QDir::fromNativeSeparators(path)).fileName();
}

} // namespace

RunKeyAutostart::RunKeyAutostart(QString program, QStringList arguments, QString key)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_key(std::move(key))
{
}

QString RunKeyAutostart::commandLine(const QString &program, const QStringList &arguments)
{
    // The line is built without any escaping, so a quote inside the text would end its word early.
    if (program.isEmpty() || !holdsNoQuoteOrControl(program))
        throw Failure("the program's path cannot be written as a command line");
    QString line = u'"' + QDir::toNativeSeparators(program) + u'"';
    for (const QString &argument : arguments) {
        if (!holdsNoQuoteOrControl(argument))
            throw Failure("an argument cannot be written as a command line");
        line += u' ';
        // An empty argument is quoted as well, or it would vanish between two spaces.
        line += argument.contains(u' ') || argument.isEmpty() ? u'"' + argument + u'"' : argument;
    }
    return line;
}

bool RunKeyAutostart::isOurs(const QString &value) const
{
    const QString program = programOf(value);
    return !program.isEmpty() && fileNameOf(program).compare(fileNameOf(m_program), Qt::CaseInsensitive) == 0;
}

bool RunKeyAutostart::isEnabled() const
{
    const QSettings run(m_key, QSettings::NativeFormat);
    const QVariant value = run.value(QString::fromLatin1(kValueName));
    // A value of another type, such as a number, reads as off.
    return value.typeId() == QMetaType::QString && isOurs(value.toString());
}

void RunKeyAutostart::setEnabled(bool enabled)
{
    QSettings run(m_key, QSettings::NativeFormat);
    const QString name = QString::fromLatin1(kValueName);
    const QVariant present = run.value(name);
    const bool ours = present.typeId() == QMetaType::QString && isOurs(present.toString());
    // Settled before anything is written, so a foreign value is left as it was in both directions.
    if (present.isValid() && !ours) {
        if (enabled)
            throw Failure("another program's start-up value has this name");
        return; // not ours to remove
    }
    if (enabled)
        run.setValue(name, commandLine(m_program, m_arguments));
    else if (present.isValid())
        run.remove(name);
    run.sync();
    // setValue() and remove() return nothing; a failed write shows only in the status.
    if (run.status() != QSettings::NoError)
        throw Failure("the Run key cannot be written");
    // What Windows will read is what counts.
    if (isEnabled() != enabled)
        throw Failure("the Run key did not keep the change");
}

} // namespace tirvo
