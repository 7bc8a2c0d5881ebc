#include "platform/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr qint64 kMaxEntryBytes = 64 * 1024;

std::string failureText(const char *what, const QString &path, int error)
{
    return std::string(what) + " " + path.toStdString() + ": " + std::strerror(error);
}

// The keys of the entry's main group as written (a desktop action's own Exec is no concern of
// ours), a repeated key with each of its values.
QMultiHash<QByteArray, QByteArray> mainGroup(const QByteArray &text)
{
    QMultiHash<QByteArray, QByteArray> keys;
    bool inMain = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (inMain && equals > 0 && !line.startsWith('#'))
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

// A string value with its escapes undone.
QString unescapedValue(const QByteArray &value)
{
    const QString text = QString::fromUtf8(value);
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i].unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        default:
            out += text[i];
            break;
        }
    }
    return out;
}

// The program an Exec value runs: its first word, unquoted. Empty for a quote left open.
QString execProgram(const QByteArray &value)
{
    const QString exec = unescapedValue(value);
    QString word;
    if (!exec.startsWith(u'"')) {
        word = exec.section(u' ', 0, 0);
    } else {
        bool closed = false;
        for (qsizetype i = 1; i < exec.size() && !closed; ++i) {
            if (exec[i] == u'\\' && i + 1 < exec.size())
                word += exec[++i];
            else if (exec[i] == u'"')
                closed = true;
            else
                word += exec[i];
        }
        if (!closed)
            return {};
    }
    return word.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

// What is in the entry's place: its first bytes, read through a link as the session would.
// None when nothing is there, or nothing that a session could read as an entry: opening a
// pipe or a device must neither block nor read without end.
std::optional<QByteArray> readEntry(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        QByteArray bytes(kMaxEntryBytes, Qt::Uninitialized);
        qint64 got = 0;
        while (got < kMaxEntryBytes) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(kMaxEntryBytes - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        bytes.truncate(got);
        text = bytes;
    }
    ::close(fd);
    return text;
}

// Writes `text` as `path` by a new file in the same folder renamed over the name: whatever
// was there, a link included, is replaced itself; a link's target is never opened.
void replaceWith(const QString &folder, const QString &path, const QByteArray &text)
{
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // A hidden name without the .desktop ending: no session takes it for an entry.
        temp = QFile::encodeName(QDir(folder).filePath(
                QStringLiteral(".tirvo-vpn.desktop.%1").arg(QRandomGenerator::global()->generate64(), 0, 36)));
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            throw Autostart::Failure(failureText("cannot write in", folder, errno));
    }
    if (fd < 0)
        throw Autostart::Failure(failureText("cannot write in", folder, EEXIST));
    qint64 written = 0;
    int error = 0;
    while (written < text.size() && !error) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EINTR)
            error = errno;
    }
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error) {
        ::unlink(temp.constData());
        throw Autostart::Failure(failureText("cannot write", path, error));
    }
}

} // namespace

XdgAutostart::XdgAutostart(QString program, QStringList arguments, QString folder)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_folder(std::move(folder))
{
    if (m_folder.isEmpty()) {
        // The base-directory rules: a relative path in the variable is invalid and ignored.
        QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (configHome.isEmpty() || QDir::isRelativePath(configHome))
            configHome = QDir(QDir::homePath()).filePath(QStringLiteral(".config"));
        m_folder = QDir(configHome).filePath(QStringLiteral("autostart"));
    }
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

bool XdgAutostart::isOurs(const QByteArray &text) const
{
    const QString ourName = QFileInfo(m_program).fileName();
    if (ourName.isEmpty())
        return false;
    // A path of the same file name counts: our own entry from an install that moved.
    const auto namesUs = [&](const QString &program) {
        return program == m_program || QFileInfo(program).fileName() == ourName;
    };
    const auto keys = mainGroup(text);
    const QList<QByteArray> execs = keys.values("Exec");
    const QList<QByteArray> tryExecs = keys.values("TryExec");
    return std::any_of(execs.cbegin(), execs.cend(), [&](const QByteArray &v) { return namesUs(execProgram(v)); })
            || std::any_of(tryExecs.cbegin(), tryExecs.cend(),
                           [&](const QByteArray &v) { return namesUs(unescapedValue(v)); });
}

bool XdgAutostart::isEnabled() const
{
    const auto text = readEntry(filePath());
    if (!text || !isOurs(*text))
        return false;
    // Hidden by any line that says so.
    const auto keys = mainGroup(*text);
    return !keys.contains("Hidden", "true") && !keys.contains("X-GNOME-Autostart-enabled", "false");
}

void XdgAutostart::setEnabled(bool enabled)
{
    const QString path = filePath();
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    const bool present = ::lstat(name.constData(), &info) == 0;
    if (!present && errno != ENOENT && errno != ENOTDIR)
        throw Failure(failureText("cannot look at", path, errno));

    if (!enabled) {
        // Another program's entry, or a link to one, stays; removing a link of ours leaves its
        // target alone.
        if (!present || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
            return;
        const auto text = readEntry(path);
        if (text && isOurs(*text) && ::unlink(name.constData()) != 0 && errno != ENOENT)
            throw Failure(failureText("cannot remove", path, errno));
        return;
    }

    const QByteArray text = entryText(m_program, m_arguments).toUtf8();
    if (present && S_ISREG(info.st_mode)) {
        const auto existing = readEntry(path);
        if (!existing || !isOurs(*existing))
            throw Failure(path.toStdString() + " is another program's entry");
    } else if (present && !S_ISLNK(info.st_mode)) {
        throw Failure(path.toStdString() + " is no file");
    }
    if (!QDir().mkpath(m_folder))
        throw Failure("cannot create " + m_folder.toStdString());
    replaceWith(m_folder, path, text);
}

} // namespace tirvo
