#include "platform/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace tirvo {

namespace {

// An argument holding any of these is quoted, as freedesktop.org's rules for an Exec line ask.
const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

// No line of a desktop entry can hold a control character.
void refuseControlCharacters(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw Autostart::Failure("the program's path holds a control character");
    }
}

QString quoted(const QString &argument)
{
    refuseControlCharacters(argument);
    bool plain = !argument.isEmpty();
    for (const QChar c : argument)
        plain = plain && !kReserved.contains(c);
    QString out;
    if (plain) {
        out = argument;
    } else {
        out = QStringLiteral("\"");
        for (const QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                out += u'\\';
            out += c;
        }
        out += u'"';
    }
    // A literal percent sign; a lone one would start a field code.
    return out.replace(u'%', QStringLiteral("%%"));
}

// The escapes of a string value, applied after the quoting.
QString escapedValue(const QString &value)
{
    QString out;
    for (const QChar c : value) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else
            out += c;
    }
    return out;
}

// Whether some line sets `key` to `value` (blanks around the "=" are no part of either).
bool says(const QByteArray &text, const QByteArray &key, const QByteArray &value)
{
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && line.left(equals).trimmed() == key && line.mid(equals + 1).trimmed() == value)
            return true;
    }
    return false;
}

} // namespace

XdgAutostart::XdgAutostart(QString program, QStringList arguments, QString folder)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_folder(std::move(folder))
{
    if (m_folder.isEmpty())
        m_folder = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                           .filePath(QStringLiteral("autostart"));
}

QString XdgAutostart::filePath() const
{
    return QDir(m_folder).filePath(QLatin1String(kFileName));
}

QString XdgAutostart::execValue(const QString &program, const QStringList &arguments)
{
    QStringList words{quoted(program)};
    for (const QString &argument : arguments)
        words.append(quoted(argument));
    return escapedValue(words.join(u' '));
}

QString XdgAutostart::tryExecValue(const QString &program)
{
    // A string value, not a command line: no quoting, only the escapes.
    refuseControlCharacters(program);
    return escapedValue(program);
}

QString XdgAutostart::entryText(const QString &program, const QStringList &arguments)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=TIRVO VPN\n"
                          "Comment=Starts TIRVO VPN in the tray when you log in\n"
                          "Comment[mn]=Нэвтрэхэд TIRVO VPN-ийг далд эхлүүлнэ\n"
                          "Exec=%1\n"
                          "TryExec=%2\n"
                          "Icon=tirvo-vpn\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
            .arg(execValue(program, arguments), tryExecValue(program));
}

bool XdgAutostart::isEnabled() const
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.read(64 * 1024);
    return !says(text, "Hidden", "true") && !says(text, "X-GNOME-Autostart-enabled", "false");
}

void XdgAutostart::setEnabled(bool enabled)
{
    if (!enabled) {
        QFile file(filePath());
        if (file.exists() && !file.remove())
            throw Failure("cannot remove " + filePath().toStdString() + ": " + file.errorString().toStdString());
        return;
    }
    const QByteArray text = entryText(m_program, m_arguments).toUtf8();
    if (!QDir().mkpath(m_folder))
        throw Failure("cannot create " + m_folder.toStdString());
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw Failure("cannot write " + filePath().toStdString() + ": " + file.errorString().toStdString());
}

} // namespace tirvo
