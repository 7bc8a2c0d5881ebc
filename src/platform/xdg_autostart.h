#pragma once

#include "core/services/autostart.h"

#include <QString>
#include <QStringList>

namespace tirvo {

// The freedesktop.org way: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which the session starts at log-in.
// A desktop's own "startup applications" tool may hide the entry (Hidden=true) or delete it;
// either counts as off.
//
// Only an entry whose Exec or TryExec names this program (its path, or a path with the same
// file name) is ours. Another program's entry of the same name reads off, is never removed,
// and is not written over: switching on fails instead. A symbolic link in the entry's place
// is read through (the session follows it too) but never written through: switching on puts
// our own file in place of the link, and its target stays as it was.
class XdgAutostart : public Autostart
{
public:
    // `program` with `arguments` is what the session runs. `folder`: the autostart folder
    // (the user's own when empty: $XDG_CONFIG_HOME/autostart when that is an absolute path,
    // else ~/.config/autostart).
    XdgAutostart(QString program, QStringList arguments, QString folder = {});

    bool isEnabled() const override;
    // Raises Failure, also when switching on would replace another program's entry.
    void setEnabled(bool enabled) override;

    QString filePath() const;

    // The entry's text. Raises Failure for a program or argument that no Exec line can hold
    // (a control character).
    static QString entryText(const QString &program, const QStringList &arguments);
    // The Exec value, quoted and escaped by freedesktop.org's rules for desktop entries.
    static QString execValue(const QString &program, const QStringList &arguments);
    // The TryExec value: the program itself, so that a session skips the entry once the
    // program is gone (uninstalled, or a build folder removed).
    static QString tryExecValue(const QString &program);

    static constexpr auto kFileName = "tirvo-vpn.desktop";

private:
    // Whether the text is a desktop entry of this program.
    bool isOurs(const QByteArray &text) const;

    QString m_program;
    QStringList m_arguments;
    QString m_folder;
};

} // namespace tirvo
