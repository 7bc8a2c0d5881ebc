// The desktop's autostart entry: written where the session looks, accepted by
// desktop-file-validate for any path the program may have,
// removed again, and read as off when the desktop's own tool hid or deleted it.
#include "app/user_settings.h"
#include "platform/xdg_autostart.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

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

    // With no folder given, the entry goes where the session looks: $XDG_CONFIG_HOME/autostart.
    void theUsersOwnFolder()
    {
        QTemporaryDir home;
        const QByteArray before = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        XdgAutostart autostart(u"/usr/bin/tirvo-vpn"_qs, {u"--hidden"_qs});
        const QString path = autostart.filePath();
        autostart.setEnabled(true);
        const bool written = QFile::exists(home.filePath(u"autostart/tirvo-vpn.desktop"_qs));
        autostart.setEnabled(false);
        if (before.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", before);
        QCOMPARE(path, home.filePath(u"autostart/tirvo-vpn.desktop"_qs));
        QVERIFY(written);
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
