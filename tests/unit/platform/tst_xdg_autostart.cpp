// The desktop's autostart entry: written where the session looks, accepted by
// desktop-file-validate for any path the program may have,
// removed again, and read as off when the desktop's own tool hid or deleted it. Another
// program's entry of that name is left alone; a link in its place is replaced, never written
// through.
#include "app/user_settings.h"
#include "platform/xdg_autostart.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace tirvo;

namespace {

// desktop-file-validate's verdict on a file: empty when it found nothing to say.
QString validate(const QString &file)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("desktop-file-validate"), {file});
    if (!tool.waitForFinished(10000))
        return QStringLiteral("desktop-file-validate did not finish");
    const QString said = QString::fromUtf8(tool.readAll()).trimmed();
    return tool.exitCode() == 0 && said.isEmpty() ? QString() : said + QStringLiteral(" (exit %1)").arg(tool.exitCode());
}

QString readAll(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// What lstat says sits at `path`: "file", "link", "pipe", "other", or empty for nothing.
QString kindAt(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return S_ISREG(info.st_mode) ? u"file"_qs : S_ISLNK(info.st_mode) ? u"link"_qs
         : S_ISFIFO(info.st_mode) ? u"pipe"_qs : u"other"_qs;
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Sets an environment variable for as long as it lives, and puts the old value back on every
// way out of the test.
class EnvironmentValue
{
public:
    EnvironmentValue(const char *name, const QByteArray &value) : m_name(name), m_before(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentValue()
    {
        if (m_before.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, m_before);
    }

private:
    const char *m_name;
    QByteArray m_before;
};

} // namespace

class TestXdgAutostart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
            QFAIL("desktop-file-validate is missing (package desktop-file-utils; scripts/install-deps installs it)");
    }

    void writtenValidAndRemoved_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("installed") << u"/usr/bin/tirvo-vpn"_qs << u"Exec=/usr/bin/tirvo-vpn --hidden"_qs;
        QTest::newRow("blank in the path") << u"/home/bat/My Apps/tirvo-vpn"_qs
                                           << u"Exec=\"/home/bat/My Apps/tirvo-vpn\" --hidden"_qs;
        // Quoted, then each of " ` $ \ escaped inside the quotes, then the backslashes doubled
        // as every string value's are; a percent sign doubled so it starts no field code.
        QTest::newRow("reserved characters") << u"/opt/a$b`c\"d\\e/100%/tirvo-vpn"_qs
                                             << u"Exec=\"/opt/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e/100%%/tirvo-vpn\" --hidden"_qs;
        QTest::newRow("non-ASCII") << u"/home/бат/tirvo-vpn"_qs << u"Exec=/home/бат/tirvo-vpn --hidden"_qs;
    }

    void writtenValidAndRemoved()
    {
        QFETCH(QString, program);
        QTemporaryDir home;
        const QString folder = home.filePath(u"config/autostart"_qs); // made when first needed
        XdgAutostart autostart(program, {u"--hidden"_qs}, folder);
        QVERIFY(!autostart.isEnabled());

        autostart.setEnabled(true);
        QVERIFY(autostart.isEnabled());
        QCOMPARE(autostart.filePath(), folder + u"/tirvo-vpn.desktop"_qs);
        const QString text = readAll(autostart.filePath());
        QFETCH(QString, exec);
        QVERIFY2(text.split(u'\n').contains(exec), qPrintable(text));
        QVERIFY2(text.split(u'\n').contains(u"TryExec="_qs + QString(program).replace(u'\\', u"\\\\"_qs)),
                 qPrintable(text));
        QVERIFY(text.startsWith(u"[Desktop Entry]\nType=Application\nName=TIRVO VPN\n"_qs));
        const QString verdict = validate(autostart.filePath());
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));

        autostart.setEnabled(true); // again: the same entry, still valid
        QVERIFY(validate(autostart.filePath()).isEmpty());
        autostart.setEnabled(false);
        QVERIFY(!QFile::exists(autostart.filePath()));
        QVERIFY(!autostart.isEnabled());
        autostart.setEnabled(false); // nothing there: nothing to do
    }

    // With no folder given, the entry goes where the session looks: $XDG_CONFIG_HOME/autostart,
    // or ~/.config/autostart when the variable is unset, empty or a relative path (which the
    // base-directory rules call invalid).
    void theUsersOwnFolder_data()
    {
        QTest::addColumn<QByteArray>("configHome"); // "HOME/..." stands for the test's home
        QTest::addColumn<QString>("expected");       // under the test's home
        QTest::newRow("absolute") << QByteArray("HOME/elsewhere") << u"elsewhere/autostart"_qs;
        QTest::newRow("unset") << QByteArray() << u".config/autostart"_qs;
        QTest::newRow("empty") << QByteArray("") << u".config/autostart"_qs;
        QTest::newRow("relative") << QByteArray("relative/config") << u".config/autostart"_qs;
        QTest::newRow("dot") << QByteArray("./config") << u".config/autostart"_qs;
    }

    void theUsersOwnFolder()
    {
        QFETCH(QByteArray, configHome);
        QFETCH(QString, expected);
        QTemporaryDir home;
        QTemporaryDir workingDir; // where a relative path would land
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(workingDir.path()));
        const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
        const EnvironmentValue homeValue("HOME", home.path().toUtf8());
        const EnvironmentValue configValue(
                "XDG_CONFIG_HOME",
                configHome.startsWith("HOME/") ? home.filePath(QString::fromUtf8(configHome.mid(5))).toUtf8() : configHome);

        XdgAutostart autostart(u"/usr/bin/tirvo-vpn"_qs, {u"--hidden"_qs});
        const QString path = home.filePath(expected + u"/tirvo-vpn.desktop"_qs);
        QCOMPARE(autostart.filePath(), path);
        autostart.setEnabled(true);
        QCOMPARE(kindAt(path), u"file"_qs);
        QVERIFY(autostart.isEnabled());
        QCOMPARE(QDir(workingDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        autostart.setEnabled(false);
        QCOMPARE(kindAt(path), QString());
    }

    // Whatever sits in the entry's place. Read: only an entry naming this program is on (read
    // through a link, as the session reads it). Off: only ours goes; another's, and a link's
    // target, stay as they were. On: a link is replaced by our own file and its target, or
    // the place it points to, stays untouched; ours is written over; another program's entry
    // or a pipe is refused and left as it was.
    void whatSitsInTheEntrysPlace_data()
    {
        QTest::addColumn<QString>("kind");    // file, link (to a file outside), dangling link, pipe
        QTest::addColumn<QByteArray>("text"); // of the file, or of the link's target
        QTest::addColumn<bool>("ours");
        QTest::addColumn<bool>("onReplaces");
        const QByteArray ourEntry = XdgAutostart::entryText(u"/usr/bin/tirvo-vpn"_qs, {u"--hidden"_qs}).toUtf8();
        const QByteArray foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other-app --tray\n";
        QTest::newRow("link to a file outside") << u"link"_qs << QByteArray("keep me: no entry\n") << false << true;
        QTest::newRow("link to another program's entry") << u"link"_qs << foreign << false << true;
        QTest::newRow("link to our own entry") << u"link"_qs << ourEntry << true << true;
        QTest::newRow("dangling link") << u"dangling link"_qs << QByteArray() << false << true;
        QTest::newRow("a pipe") << u"pipe"_qs << QByteArray() << false << false;
        QTest::newRow("another program's entry") << u"file"_qs << foreign << false << false;
        QTest::newRow("another program's, running us in an action")
                << u"file"_qs
                << foreign + "Actions=vpn;\n\n[Desktop Action vpn]\nName=VPN\nExec=/usr/bin/tirvo-vpn\n" << false << false;
        QTest::newRow("another program's, with our name as an argument")
                << u"file"_qs << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/other /usr/bin/tirvo-vpn\n")
                << false << false;
        QTest::newRow("another program's, a name that begins like ours")
                << u"file"_qs << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/tirvo-vpn-tool\n")
                << false << false;
        QTest::newRow("another program's, unclosed quote")
                << u"file"_qs << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=\"/usr/bin/tirvo-vpn\n") << false
                << false;
        QTest::newRow("ours, from an install elsewhere")
                << u"file"_qs
                << XdgAutostart::entryText(u"/home/bat/My Apps/tirvo-vpn"_qs, {u"--hidden"_qs}).toUtf8() << true << true;
        QTest::newRow("ours, named by TryExec alone")
                << u"file"_qs
                << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=env A=1 tirvo-vpn\nTryExec=/usr/bin/tirvo-vpn\n")
                << true << true;
        QTest::newRow("ours, by its bare name")
                << u"file"_qs << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=tirvo-vpn --hidden\n") << true << true;
    }

    void whatSitsInTheEntrysPlace()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, text);
        QFETCH(bool, ours);
        QFETCH(bool, onReplaces);
        QTemporaryDir home;
        const QString folder = home.filePath(u"autostart"_qs);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(home.filePath(u"elsewhere"_qs)));
        const QString target = home.filePath(u"elsewhere/entry.desktop"_qs); // none for a dangling link
        XdgAutostart autostart(u"/usr/bin/tirvo-vpn"_qs, {u"--hidden"_qs}, folder);
        const QString path = autostart.filePath();
        const auto place = [&] {
            if (kind == u"file")
                return writeFile(path, text);
            if (kind == u"pipe")
                return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
            return (kind == u"dangling link" || writeFile(target, text)) && QFile::link(target, path);
        };
        const QString placedKind = kind == u"dangling link" ? u"link"_qs : kind;
        // What lies outside the folder is never touched: the link's target keeps its text, and
        // nothing appears where a dangling link points.
        const auto outsideUntouched = [&] {
            if (kind == u"link")
                return readAll(target).toUtf8() == text;
            return !QFileInfo::exists(target) && QDir(home.filePath(u"elsewhere"_qs)).isEmpty();
        };

        QVERIFY(place());
        QCOMPARE(autostart.isEnabled(), ours);

        autostart.setEnabled(false);
        QVERIFY(outsideUntouched());
        if (ours) {
            QCOMPARE(kindAt(path), QString());
            QVERIFY(place());
        } else {
            QCOMPARE(kindAt(path), placedKind);
            if (kind == u"file")
                QCOMPARE(readAll(path).toUtf8(), text);
        }

        if (onReplaces) {
            autostart.setEnabled(true);
            QCOMPARE(kindAt(path), u"file"_qs);
            QCOMPARE(readAll(path), XdgAutostart::entryText(u"/usr/bin/tirvo-vpn"_qs, {u"--hidden"_qs}));
            QVERIFY(autostart.isEnabled());
            autostart.setEnabled(false);
            QCOMPARE(kindAt(path), QString());
        } else {
            QVERIFY_THROWS_EXCEPTION(Autostart::Failure, autostart.setEnabled(true));
            QCOMPARE(kindAt(path), placedKind);
            if (kind == u"file")
                QCOMPARE(readAll(path).toUtf8(), text);
            QVERIFY(!autostart.isEnabled());
        }
        QVERIFY(outsideUntouched());
        // No half-written file is left behind either.
        const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        QCOMPARE(left, onReplaces ? QStringList() : QStringList{u"tirvo-vpn.desktop"_qs});
    }

    void controlCharactersAreRefused()
    {
        QTemporaryDir home;
        XdgAutostart autostart(u"/opt/tirvo\nExec=/bin/evil"_qs, {}, home.path());
        QVERIFY_THROWS_EXCEPTION(Autostart::Failure, autostart.setEnabled(true));
        QVERIFY(!QFile::exists(autostart.filePath()));
    }

    // The desktop's "startup applications" tool hides an entry (Hidden=true, or GNOME's own
    // key) or deletes it: the switch reads off. Turning it on again writes ours over.
    void hiddenOrDeletedReadsOff()
    {
        QTemporaryDir home;
        XdgAutostart autostart(u"/usr/bin/tirvo-vpn"_qs, {u"--hidden"_qs}, home.path());
        for (const QByteArray &line : {QByteArray("Hidden=true"), QByteArray("Hidden = true"),
                                       QByteArray("X-GNOME-Autostart-enabled=false")}) {
            autostart.setEnabled(true);
            QFile file(autostart.filePath());
            QVERIFY(file.open(QIODevice::Append));
            file.write(line + '\n');
            file.close();
            QVERIFY(!autostart.isEnabled());
            autostart.setEnabled(true);
            QVERIFY(autostart.isEnabled());
        }
    }

    // Through the settings: the switch follows the entry; a folder that cannot be written
    // leaves the switch off and says so.
    void settingsFollowTheEntry()
    {
        QTemporaryDir home;
        auto entry = std::make_unique<XdgAutostart>(u"/usr/bin/tirvo-vpn"_qs, QStringList{u"--hidden"_qs},
                                                    home.filePath(u"autostart"_qs));
        XdgAutostart *autostart = entry.get();
        UserSettings settings(std::make_unique<QSettings>(home.filePath(u"s.ini"_qs), QSettings::IniFormat),
                              std::move(entry));
        QSignalSpy changed(&settings, &UserSettings::startWithDesktopChanged);
        QSignalSpy failed(&settings, &UserSettings::failed);
        QVERIFY(settings.canStartWithDesktop());
        QVERIFY(!settings.startWithDesktop());
        settings.setStartWithDesktop(true);
        QVERIFY(settings.startWithDesktop());
        QVERIFY(QFile::exists(autostart->filePath()));
        QCOMPARE(changed.size(), 1);
        QFile::remove(autostart->filePath()); // deleted by the desktop's tool
        QVERIFY(!settings.startWithDesktop());

        // A file where the folder should be.
        QVERIFY(QDir(home.path()).rmdir(u"autostart"_qs));
        QFile blocker(home.filePath(u"autostart"_qs));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        settings.setStartWithDesktop(true);
        QVERIFY(!settings.startWithDesktop());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), u"Нэвтрэхэд эхлэх тохиргоог хадгалж чадсангүй."_qs);
        QCOMPARE(changed.size(), 2); // told, so the switch shows the truth again
    }
};

QTEST_GUILESS_MAIN(TestXdgAutostart)
#include "tst_xdg_autostart.moc"
