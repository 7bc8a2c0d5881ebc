/*
 * Queues requests for the operation lock and decides which of them lose their place. The list in
 * m_waiting mirrors the lock's queue: wait adds an entry, and new requests, clientGone and end
 * mark entries as lost. A marked waiter still resumes in wait, which removes its entry and returns
 * the reason without the lock.
 */
#include "tunneld/core/request_turns.h"

#include <QPointer>
#include <QScopeGuard>

namespace tirvo::tunneld {

void RequestTurns::withdraw(Waiting &waiting, const char *why)
{
    // The first reason stands. It is set even when the place can no longer be given up, because
    // wait checks it after the lock arrives.
    if (waiting.lostBecause.empty())
        waiting.lostBecause = why;
    waiting.place.withdraw();
}

QCoro::Task<RequestTurns::Turn> RequestTurns::wait(Kind kind, const void *client, unsigned uid)
{
    Turn turn;
    if (m_ended) {
        turn.lostBecause = kEnding;
        co_return turn;
    }
    // Withdrawing leaves the list as it is, since each entry is removed when its own waiter
    // resumes. The new request is added afterwards, so it cannot withdraw itself.
    for (const auto &other : m_waiting) {
        const bool replaced = kind == Kind::Start && other->kind == Kind::Start && other->uid == uid;
        if (replaced)
            withdraw(*other, kReplaced);
        else if (kind == Kind::Stop && other->kind == Kind::Start)
            withdraw(*other, kStopCame);
    }
    auto waiting = std::make_shared<Waiting>(Waiting{kind, client, uid, {}, {}});
    m_waiting.push_back(waiting);
    const auto at = std::prev(m_waiting.end());
    QPointer<RequestTurns> self(this);
    // The entry goes however this frame ends, unless the list went first.
    const auto leave = qScopeGuard([&] {
        if (self)
            m_waiting.erase(at);
    });
    turn.hold = co_await m_lock.acquire(kind == Kind::Stop ? OperationLock::Turn::Next : OperationLock::Turn::InOrder,
                                        &waiting->place);
    if (!self) {
        turn.hold = {};
        turn.lostBecause = kEnding;
        co_return turn;
    }
    // Its turn may have come while it was being withdrawn: given up, it is given back.
    if (!waiting->lostBecause.empty() || m_ended) {
        // Emptying the hold hands the lock to the next waiter now, not when the caller drops the
        // result.
        turn.hold = {};
        turn.lostBecause = waiting->lostBecause.empty() ? std::string(kEnding) : waiting->lostBecause;
    } else if (!turn.hold) {
        turn.lostBecause = kEnding; // the lock has gone
    }
    co_return turn;
}

void RequestTurns::clientGone(const void *client)
{
    for (const auto &waiting : m_waiting) {
        if (waiting->client == client && waiting->kind != Kind::Stop)
            withdraw(*waiting, kClientGone);
    }
}

void RequestTurns::end()
{
    // Set before the withdrawals, so a later wait returns at once without queueing.
    m_ended = true;
    for (const auto &waiting : m_waiting)
        withdraw(*waiting, kEnding);
}

} // namespace tirvo::tunneld
