/*
 * Checks how ErrorPresenter turns a caught exception into a line of text and, for a 402 reply,
 * into a subscription prompt. Each case wraps an exception in an exception_ptr, hands it to the
 * presenter and reads the outcome from the setter's argument, the event log of a ScriptedUiHost,
 * or both. The text must be there when the call returns, while the prompt's events may come later,
 * so those are awaited with QTRY_COMPARE.
 */
#include "app/error_presenter.h"
#include "core/services/api_client.h"
#include "core/services/config_parser.h"
#include "fixtures/scripted_ui_host.h"

#include <QtTest>

using namespace tirvo;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
template<typename E>
std::exception_ptr errorPtr(E e)
{
    // The stored exception has the static type E, so callers must pass the concrete exception; one
    // passed through a reference to its base would be sliced.
    return std::make_exception_ptr(std::move(e));
}
} // namespace

class TestErrorPresenter : public QObject
{
    Q_OBJECT

private slots:
    void messageLine_data()
    {
        // An index into the errors array of messageLine(), so the rows and that array must keep
        // the same order.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("prompt");
        QTest::newRow("402 opens the prompt") << 0 << u"Идэвхтэй захиалга шаардлагатай"_qs << true;
        QTest::newRow("403 does not") << 1 << u"Төхөөрөмжийн хязгаарт хүрсэн байна"_qs << false;
        QTest::newRow("no status does not") << 2 << u"Серверээс буруу хариу ирлээ"_qs << false;
        QTest::newRow("state error loses its prefix") << 3 << u"VPN could not start."_qs << false;
        QTest::newRow("only the first prefix goes") << 4 << u"x StateError: y"_qs << false;
        QTest::newRow("config error as it stands") << 5 << u"Missing [Interface] PrivateKey."_qs << false;
        QTest::newRow("transport error as it stands") << 6
                << u"Сервертэй холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу. (Connection refused)"_qs
                << false;
    }

    void messageLine()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(bool, prompt);
        const std::exception_ptr errors[] = {
                errorPtr(ApiException(u"Идэвхтэй захиалга шаардлагатай"_qs, 402)),
                errorPtr(ApiException(u"Төхөөрөмжийн хязгаарт хүрсэн байна"_qs, 403)),
                errorPtr(ApiException(u"Серверээс буруу хариу ирлээ"_qs)),
                errorPtr(StateError(u"VPN could not start."_qs)),
                errorPtr(FormatError(u"StateError: x StateError: y"_qs)), // text "FormatException: StateError: …"
                errorPtr(ConfigParseException(u"Missing [Interface] PrivateKey."_qs)),
                errorPtr(NetworkError(QNetworkReply::ConnectionRefusedError, u"Connection refused"_qs)),
        };
        test::ScriptedUiHost host;
        const ErrorPresenter presenter(&host, u"https://tirvo.example"_qs);
        QStringList shown;
        presenter.setApiError([&](QString t) { shown.append(t); }, errors[kind]);
        // The first "StateError: " is cut wherever it stands, not only at the start:
        // "FormatException: StateError: x StateError: y" becomes "FormatException: x StateError:
        // y". This replaces the text given in the row.
        if (kind == 4)
            text = u"FormatException: x StateError: y"_qs;
        // Comparing a whole list proves that the setter ran exactly once, and before setApiError()
        // returned.
        QCOMPARE(shown, QStringList{text});
        QTRY_COMPARE(host.events.contains(u"prompt closed"_qs), prompt);
        QCOMPARE(host.events.contains(u"prompt shown"_qs), prompt);
    }

    void subscribeOpensThePageAfterTheDialogCloses_data()
    {
        QTest::addColumn<std::optional<QString>>("subscribeUrl");
        QTest::addColumn<QString>("opened");
        QTest::newRow("default page") << std::optional<QString>() << u"https://tirvo.example/payment"_qs;
        QTest::newRow("the reply's page") << std::optional(u"https://pay.tirvo.example/x?plan=1"_qs)
                                          << u"https://pay.tirvo.example/x?plan=1"_qs;
    }

    void subscribeOpensThePageAfterTheDialogCloses()
    {
        QFETCH(std::optional<QString>, subscribeUrl);
        QFETCH(QString, opened);
        test::ScriptedUiHost host;
        host.choice = UiHost::SubscriptionChoice::Subscribe;
        host.opens = false; // a refusal by the system shows nothing
        const ErrorPresenter presenter(&host, u"https://tirvo.example"_qs);
        QString line;
        presenter.setApiError([&](QString t) { line = t; },
                              errorPtr(ApiException(u"Идэвхтэй захиалга шаардлагатай"_qs, 402, subscribeUrl)));
        // The list fixes the order as well: the page is opened only after the prompt has closed.
        // The attempt is logged even though the host is set to refuse it.
        QTRY_COMPARE(host.events, (QStringList{u"prompt shown"_qs, u"prompt closed"_qs, u"open: "_qs + opened}));
        QCOMPARE(line, u"Идэвхтэй захиалга шаардлагатай"_qs);
    }

    void closingOpensNothing()
    {
        test::ScriptedUiHost host;
        const ErrorPresenter presenter(&host, u"https://tirvo.example"_qs);
        QVERIFY(presenter.handleSubscriptionError(errorPtr(ApiException(u"m"_qs, 402))));
        QTRY_COMPARE(host.events, (QStringList{u"prompt shown"_qs, u"prompt closed"_qs}));
        // Keeps the event loop running a little longer, so that a page opened late would still
        // show up as a third event.
        QTest::qWait(20);
        QCOMPARE(host.events.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestErrorPresenter)
#include "tst_error_presenter.moc"
