#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace tirvo {

// One running client per user. The first instance holds a lock file in the user's own folder
// and listens on a local socket (a named pipe on Windows); a later one finds the lock taken,
// asks the first to come to the front, and is told to exit.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // `folder`: where the lock lives; by default a folder only that user can enter: the
    // runtime folder on Linux (XDG_RUNTIME_DIR, where the socket lives too), the local
    // application data on Windows (%LOCALAPPDATA%\TIRVO VPN, the pipe named after it).
    explicit SingleInstance(QString folder = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True in the first instance. In a later one, the first has been asked to come to the
    // front (or could not be reached) and this process should exit.
    bool isPrimary() const { return m_primary; }
    // A later one reached the first: the message was delivered.
    bool deliveredToPrimary() const { return m_delivered; }

    static constexpr auto kActivate = "activate\n";
    // The local socket's name for the lock in `folder`. On Windows, where pipes share one
    // namespace, a name made of the folder's path, which is the user's own.
    static QString socketName(const QString &folder);

signals:
    // A later instance asked this one to come to the front.
    void activationRequested();

private:
    void onConnection();

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
    bool m_primary = false;
    bool m_delivered = false;
};

} // namespace tirvo
