#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tirvo {

// The one base of every error the client raises. `text()` is what a message line shows;
// `what()` is the same text in UTF-8 for std::exception users.
class Error : public std::exception
{
public:
    const char *what() const noexcept override;
    virtual QString text() const = 0;

private:
    mutable QByteArray m_what;
};

// A caller passed a value the operation cannot work with.
class ArgumentError : public Error
{
public:
    explicit ArgumentError(QString message);
    const QString &message() const { return m_message; }
    QString text() const override;

private:
    QString m_message;
};

// An operation was asked of an object in a state that does not allow it.
class StateError : public Error
{
public:
    explicit StateError(QString message);
    const QString &message() const { return m_message; }
    QString text() const override;

private:
    QString m_message;
};

// Text that does not have the expected format (a number, a date-time).
class FormatError : public Error
{
public:
    explicit FormatError(QString message);
    const QString &message() const { return m_message; }
    QString text() const override;

private:
    QString m_message;
};

// A backend reply (or its stored copy) that decoded but does not hold the values it must.
class MalformedReplyError : public Error
{
public:
    explicit MalformedReplyError(QString message);
    const QString &message() const { return m_message; }
    QString text() const override;

private:
    QString m_message;
};

// Shortens outside text before it is quoted in an error, so a hostile value cannot make
// an error message arbitrarily large.
QString elideForMessage(QStringView text, qsizetype maxChars = 64);

} // namespace tirvo
