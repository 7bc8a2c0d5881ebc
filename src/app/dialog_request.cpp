#include "app/dialog_request.h"

#include <QMetaEnum>

namespace tirvo {

DialogRequest::DialogRequest(dialogs::Kind kind, QVariantMap properties, QObject *parent)
    : QObject(parent), m_kind(kind), m_properties(std::move(properties))
{
    m_answer.start();
}

DialogRequest::~DialogRequest()
{
    // A flow still waiting learns that the dialog closed with no answer.
    finish();
}

QString DialogRequest::view() const
{
    return QString::fromLatin1(QMetaEnum::fromType<dialogs::Kind>().valueToKey(int(m_kind))) + QStringLiteral(".qml");
}

void DialogRequest::finish(const QVariant &answer)
{
    if (std::exchange(m_finished, true))
        return;
    m_answer.addResult(answer);
    m_answer.finish();
}

} // namespace tirvo
