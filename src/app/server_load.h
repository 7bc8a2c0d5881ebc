#pragma once

#include <QColor>
#include <QString>

namespace tirvo {

// How loaded a server looks in the picker: "Бага" up to 50 connected peers, "Дунд" up to
// 100, "Их" above; the people icon green, orange or red, grey for a server that is offline.
struct ServerLoad
{
    QString label;
    QColor iconColor;

    static ServerLoad of(qint64 activePeers, bool online);
};

} // namespace tirvo
