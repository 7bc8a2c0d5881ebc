#pragma once

#include "tunneld/core/peer_credentials.h"

#include <QObject>
#include <QString>

#include <memory>

class QLocalSocket;

namespace tirvo::tunneld {

// Where the helper's clients connect: a Unix socket in a folder (local_socket_listener.cpp), a
// named pipe whose own access list admits only the allowed accounts on Windows
// (windows/pipe_listener.cpp). The sockets it hands out are its children.
class ClientListener : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Listens at `name` (a socket's path; a pipe's bare name). One that still answers belongs to
    // a running helper, whose clients and tunnel must not be taken from it: false then.
    virtual bool listen(const QString &name, QString *error) = 0;
    virtual bool isListening() const = 0;
    // The next connected client, or null.
    virtual QLocalSocket *nextPendingConnection() = 0;

signals:
    void newConnection();
};

// This platform's listener, for clients that `access` may admit.
std::unique_ptr<ClientListener> makeClientListener(
    const ClientAccess &access, QObject *parent = nullptr);

} // namespace tirvo::tunneld
