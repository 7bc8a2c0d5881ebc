#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tirvo {

// The backend sends no country; it is read from the server's name.
class ServerCountry
{
public:
    // Lower-case ISO 3166-1 code for a server name such as "mongolia-1" or "us-east-2".
    static std::optional<QString> countryCode(const QString &serverName);

    // Two regional indicator symbols for a two-letter code, else the globe "🌐".
    static QString flagEmojiFromIso(const QString &code);

    static QString flagEmojiForServer(const QString &serverName);

    // Every code countryCode() can give, in the table's order, each once.
    static QStringList knownCodes();

private:
    // The name lower-cased and trimmed, without one trailing "-<digits>" or "_<digits>".
    static QString countrySlug(const QString &serverName);
};

} // namespace tirvo
