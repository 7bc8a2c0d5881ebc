#pragma once

#include "app/dialogs.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// One dialog or sheet asked for by a flow: which one, what it shows, and the answer it
// closes with. The view calls finish() as it closes; the flow waits for answer().
class DialogRequest : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window host")

    Q_PROPERTY(tirvo::dialogs::Kind kind READ kind CONSTANT)
    // The view's file ("QuitDialog.qml").
    Q_PROPERTY(QString view READ view CONSTANT)
    // The view's initial properties.
    Q_PROPERTY(QVariantMap properties READ properties CONSTANT)

public:
    DialogRequest(dialogs::Kind kind, QVariantMap properties, QObject *parent = nullptr);
    ~DialogRequest() override;

    dialogs::Kind kind() const { return m_kind; }
    QString view() const;
    const QVariantMap &properties() const { return m_properties; }

    // The answer; only the first counts. Closing with none is an invalid QVariant.
    Q_INVOKABLE void finish(const QVariant &answer = QVariant());
    bool finished() const { return m_finished; }
    QFuture<QVariant> answer() { return m_answer.future(); }

private:
    dialogs::Kind m_kind;
    QVariantMap m_properties;
    QPromise<QVariant> m_answer;
    bool m_finished = false;
};

} // namespace tirvo
