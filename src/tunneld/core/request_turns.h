#pragma once

#include "tunneld/core/operation_lock.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <list>
#include <memory>
#include <string>

namespace tirvo::tunneld {

// The rules by which clients' requests wait for the helper's lock, so that one user cannot
// hold everybody else up with a queue of them:
// - a client that has gone takes its waiting requests with it (a stop excepted: asked for, it
//   is carried out);
// - a user has one start waiting at most: a later one replaces it;
// - a stop goes ahead of every request waiting in order, and every start waiting gives way to it;
// - once the helper ends, nobody waiting gets a turn, and nobody who asks later.
// A request that lost its turn learns why, for its answer.
class RequestTurns : public QObject
{
    Q_OBJECT

public:
    enum class Kind { Start, Stop, Other };

    struct Turn
    {
        OperationLock::Hold hold;
        std::string lostBecause; // empty while `hold` holds the lock

        explicit operator bool() const { return bool(hold); }
    };

    // `lock` outlives this.
    explicit RequestTurns(OperationLock &lock, QObject *parent = nullptr) : QObject(parent), m_lock(lock) { }

    // Waits for the lock on behalf of `client` (any object that stands for it; only compared),
    // run by `uid`.
    QCoro::Task<Turn> wait(Kind kind, const void *client, unsigned uid);

    // The client has gone: what it has waiting (but a stop) loses its turn.
    void clientGone(const void *client);
    // The helper ends: everyone waiting loses the turn, and so does every later request.
    void end();
    bool ended() const { return m_ended; }
    int waiting() const { return int(m_waiting.size()); }

    static constexpr auto kReplaced = "a later start of this user replaced this one";
    static constexpr auto kStopCame = "a stop was asked for after this start";
    static constexpr auto kEnding = "the helper is ending";
    static constexpr auto kClientGone = "the client has gone";

private:
    struct Waiting
    {
        Kind kind;
        const void *client;
        unsigned uid;
        OperationLock::Place place;
        std::string lostBecause;
    };
    static void withdraw(Waiting &waiting, const char *why);

    OperationLock &m_lock;
    std::list<std::shared_ptr<Waiting>> m_waiting;
    bool m_ended = false;
};

} // namespace tirvo::tunneld
