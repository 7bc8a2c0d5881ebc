#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace tirvo {

// One running client per user session. The first instance holds a lock file and listens on
// a local socket in the user's runtime folder; a later one finds the lock taken, asks the
// first to come to the front, and is told to exit.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // `folder`: where the lock and the socket live; by default the user's runtime folder
    // (XDG_RUNTIME_DIR on Linux), which only that user can enter.
    explicit SingleInstance(QString folder = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True in the first instance. In a later one, the first has been asked to come to the
    // front (or could not be reached) and this process should exit.
    bool isPrimary() const { return m_primary; }
    // A later one reached the first: the message was delivered.
    bool deliveredToPrimary() const { return m_delivered; }

    static constexpr auto kActivate = "activate\n";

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
