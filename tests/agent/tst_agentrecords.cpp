#include "agentanswers.h"
#include "agentclient.h"
#include "agentrecords.h"

#include <QTest>

namespace {

// The shared ready proposal, with `changes` applied on top ("~key" removes key).
QByteArray readyObject(const QJsonObject& changes = {})
{
    QJsonObject object = agentanswers::proposalJson();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key().startsWith(u'~')) {
            object.remove(it.key().mid(1));
        } else {
            object.insert(it.key(), it.value());
        }
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The record `json` decodes to, or none when it is refused as unreadable.
template<typename Record> std::optional<Record> decoded(const QByteArray& json)
{
    try {
        return decodeRecord<Record>(json);
    } catch (const AgentRecordError&) {
        return std::nullopt;
    }
}

enum class Outcome
{
    question,
    review,
    unreadable, // AgentRecordError
    unknownStatus, // AgentClient::Failure
};

} // namespace

class TestAgentRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void preparation_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<Outcome>("outcome");

        const QJsonValue null(QJsonValue::Null);
        QTest::newRow("ready") << readyObject() << Outcome::review;
        QTest::newRow("ready, capitalised")
            << readyObject({ { QStringLiteral("status"), QStringLiteral("Ready") } })
            << Outcome::unknownStatus;
        QTest::newRow("other status")
            << QByteArray(R"({"status":"pending"})") << Outcome::unknownStatus;
        QTest::newRow("status not a string")
            << QByteArray(R"({"status":1})") << Outcome::unreadable;
        QTest::newRow("status missing") << QByteArray(R"({"question":"Q"})") << Outcome::unreadable;
        QTest::newRow("question") << QByteArray(
            R"({"status":"needs_clarification","question":"Pour quand ?"})")
                                  << Outcome::question;
        QTest::newRow("question missing")
            << QByteArray(R"({"status":"needs_clarification"})") << Outcome::unreadable;
        QTest::newRow("question null")
            << QByteArray(R"({"status":"needs_clarification","question":null})")
            << Outcome::unreadable;
        QTest::newRow("ready with a question")
            << readyObject({ { QStringLiteral("question"), QStringLiteral("Q") } })
            << Outcome::review;
        QTest::newRow("question with review keys")
            << readyObject({ { QStringLiteral("status"), QStringLiteral("needs_clarification") },
                   { QStringLiteral("question"), QStringLiteral("Q") } })
            << Outcome::question;
        QTest::newRow("clarifications null")
            << readyObject({ { QStringLiteral("clarifications"), null } }) << Outcome::unreadable;
        QTest::newRow("clarifications missing")
            << readyObject({ { QStringLiteral("~clarifications"), true } }) << Outcome::unreadable;
        QTest::newRow("clarifications empty")
            << readyObject({ { QStringLiteral("clarifications"), QJsonArray() } })
            << Outcome::review;
        QTest::newRow("clarification without answer") << readyObject({ { QStringLiteral(
                                                                             "clarifications"),
            QJsonArray { QJsonObject { { QStringLiteral("question"), QStringLiteral("Q") } } } } })
                                                      << Outcome::unreadable;
        QTest::newRow("clarification not an object") << readyObject(
            { { QStringLiteral("clarifications"), QJsonArray { QStringLiteral("Q") } } })
                                                     << Outcome::unreadable;
        QTest::newRow("executor capitalised")
            << readyObject({ { QStringLiteral("executor"), QStringLiteral("Devin") } })
            << Outcome::unreadable;
        QTest::newRow("approval missing")
            << readyObject({ { QStringLiteral("~approval"), true } }) << Outcome::unreadable;
        QTest::newRow("title a number")
            << readyObject({ { QStringLiteral("title"), 3 } }) << Outcome::unreadable;
        QTest::newRow("empty quote")
            << readyObject({ { QStringLiteral("quote"), QString() } }) << Outcome::review;
        QTest::newRow("unknown keys ignored")
            << readyObject({ { QStringLiteral("extra"), QJsonObject() } }) << Outcome::review;
        QTest::newRow("array") << QByteArray("[]") << Outcome::unreadable;
        QTest::newRow("empty") << QByteArray() << Outcome::unreadable;
        QTest::newRow("truncated") << readyObject().chopped(1) << Outcome::unreadable;
    }

    void preparation()
    {
        QFETCH(QByteArray, json);
        QFETCH(Outcome, outcome);

        try {
            const auto preparation = decodeRecord<AgentPreparation>(json);
            QCOMPARE(preparation.isQuestion() ? Outcome::question : Outcome::review, outcome);
            QCOMPARE(preparation.isQuestion(), preparation.question() != nullptr);
            QCOMPARE(preparation.isReview(), preparation.review() != nullptr);
            if (preparation.isQuestion()) {
                QVERIFY(!preparation.question()->isEmpty());
            }
        } catch (const AgentClient::Failure& failure) {
            QCOMPARE(Outcome::unknownStatus, outcome);
            QCOMPARE(failure.message(),
                QStringLiteral("Le serveur n’a pas renvoyé de proposition exploitable."));
            QCOMPARE(failure.status(), std::nullopt);
            QCOMPARE(failure.code(), std::nullopt);
        } catch (const AgentRecordError&) {
            QCOMPARE(Outcome::unreadable, outcome);
        }
    }

    void reviewFields()
    {
        const auto preparation = decodeRecord<AgentPreparation>(readyObject());
        QVERIFY(preparation.review());
        const AgentReview& review = *preparation.review();
        QCOMPARE(review.executor, AgentExecutor::Kind::computerUse);
        QCOMPARE(review.destination, agentanswers::trelloBoard);
        QCOMPARE(review.title, QStringLiteral("Relancer le client"));
        QCOMPARE(review.task, QStringLiteral("Créer une fiche de relance"));
        QCOMPARE(review.quote, QStringLiteral("On relance lundi."));
        QCOMPARE(review.clarifications,
            (QList<AgentClarification> { { QStringLiteral("Quand ?"), QStringLiteral("Lundi") } }));
        QCOMPARE(review.approval, QStringLiteral("approval-1"));

        // Text is taken as it stands.
        const auto spaced = decodeRecord<AgentPreparation>(
            R"({"status":"needs_clarification","question":"  ?\n"})");
        QCOMPARE(*spaced.question(), QStringLiteral("  ?\n"));
    }

    void usesTrello_data()
    {
        QTest::addColumn<QString>("executor");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<bool>("expected");

        const QString computerUse = QStringLiteral("computer_use");
        QTest::newRow("board link with www")
            << computerUse << QStringLiteral("https://www.trello.com/b/x/y") << true;
        QTest::newRow("bare board host")
            << computerUse << QStringLiteral("https://trello.com/b/x") << true;
        QTest::newRow("devin on the board")
            << QStringLiteral("devin") << QStringLiteral("https://trello.com/b/x") << false;
        QTest::newRow("plain text") << computerUse << QStringLiteral("Tableau Produit") << false;
        QTest::newRow("host-less text") << computerUse << QStringLiteral("trello.com/b/x") << false;
        QTest::newRow("look-alike suffix")
            << computerUse << QStringLiteral("https://trello.com.example.net/b") << false;
        QTest::newRow("other subdomain")
            << computerUse << QStringLiteral("https://api.trello.com/1") << false;
        QTest::newRow("empty") << computerUse << QString() << false;
    }

    void usesTrello()
    {
        QFETCH(QString, executor);
        QFETCH(QString, destination);
        QFETCH(bool, expected);

        const auto preparation
            = decodeRecord<AgentPreparation>(readyObject({ { QStringLiteral("executor"), executor },
                { QStringLiteral("destination"), destination } }));
        QCOMPARE(preparation.review()->usesTrello(), expected);
    }

    void access_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");

        QTest::newRow("all granted")
            << QByteArray(R"({"planning":true,"trello":false,"devin":true,"x":1})") << true;
        QTest::newRow("devin missing") << QByteArray(R"({"planning":true,"trello":true})") << false;
        QTest::newRow("devin a number")
            << QByteArray(R"({"planning":true,"trello":true,"devin":1})") << false;
        QTest::newRow("planning null")
            << QByteArray(R"({"planning":null,"trello":true,"devin":true})") << false;
        QTest::newRow("trello a string")
            << QByteArray(R"({"planning":true,"trello":"true","devin":true})") << false;
    }

    void access()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);

        const auto access = decoded<AgentAccess>(json);
        QCOMPARE(access.has_value(), decodes);
        if (access) {
            QCOMPARE(*access, (AgentAccess { .planning = true, .trello = false, .devin = true }));
        }
    }

    void errorResponse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code"); // null: none

        QTest::newRow("with code")
            << QByteArray(R"({"error":"Reliez Trello.","code":"trello_setup"})") << true
            << QStringLiteral("Reliez Trello.") << QStringLiteral("trello_setup");
        QTest::newRow("without code") << QByteArray(R"({"error":"Code refusé."})") << true
                                      << QStringLiteral("Code refusé.") << QString();
        QTest::newRow("null code") << QByteArray(R"({"error":"x","code":null})") << true
                                   << QStringLiteral("x") << QString();
        QTest::newRow("empty error")
            << QByteArray(R"({"error":""})") << true << QStringLiteral("") << QString();
        QTest::newRow("no error") << QByteArray(R"({"code":"trello_setup"})") << false << QString()
                                  << QString();
        QTest::newRow("code a number")
            << QByteArray(R"({"error":"x","code":7})") << false << QString() << QString();
    }

    void errorResponse()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(QString, error);
        QFETCH(QString, code);

        const auto response = decoded<AgentClient::ErrorResponse>(json);
        QCOMPARE(response.has_value(), decodes);
        if (response) {
            QCOMPARE(response->error, error);
            QCOMPARE(response->code, code.isNull() ? std::nullopt : std::optional(code));
        }
    }

    // Out of the class: moc reads the "//" of a link in a raw string as a comment.
    void execution_data();
    void execution()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);

        const auto execution = decoded<AgentExecution>(json);
        QCOMPARE(execution.has_value(), decodes);
        if (execution) {
            QCOMPARE(execution->executor, AgentExecutor::Kind::devin);
            QVERIFY(execution->url.isValid());
        }
    }

    void executor()
    {
        const auto devin = AgentExecutor::fromWireValue(u"devin");
        const auto computerUse = AgentExecutor::fromWireValue(u"computer_use");
        QVERIFY(devin && computerUse);
        QCOMPARE(devin->name(), QStringLiteral("Devin"));
        QCOMPARE(computerUse->name(), QStringLiteral("H Computer Use"));
        QCOMPARE(computerUse->wireValue(), QStringLiteral("computer_use"));
        QVERIFY(devin->sessionHost() != computerUse->sessionHost());
        for (const char16_t* wrong : { u"Devin", u"computer-use", u"COMPUTER_USE", u"" }) {
            QVERIFY2(!AgentExecutor::fromWireValue(wrong), qPrintable(QString::fromUtf16(wrong)));
        }
    }

    void serverURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // null: refused

        const QString refused;
        QTest::newRow("root without slash")
            << QStringLiteral("https://localhost") << QStringLiteral("https://localhost");
        QTest::newRow("unicode blanks") << QStringLiteral("\u2003https://team.example.org\u2028\t")
                                        << QStringLiteral("https://team.example.org");
        QTest::newRow("https with port") << QStringLiteral("https://team.example.org:8443/")
                                         << QStringLiteral("https://team.example.org:8443/");
        QTest::newRow("http localhost with port")
            << QStringLiteral("http://localhost:3000") << QStringLiteral("http://localhost:3000");
        QTest::newRow("http loopback with slash")
            << QStringLiteral("http://127.0.0.1:3000/") << QStringLiteral("http://127.0.0.1:3000/");
        QTest::newRow("no scheme") << QStringLiteral("team.example.org") << refused;
        QTest::newRow("host and port, no scheme") << QStringLiteral("localhost:3000") << refused;
        QTest::newRow("http elsewhere") << QStringLiteral("http://team.example.org") << refused;
        QTest::newRow("http loopback look-alike") << QStringLiteral("http://127.0.0.2/") << refused;
        QTest::newRow("ftp") << QStringLiteral("ftp://localhost") << refused;
        QTest::newRow("path") << QStringLiteral("https://localhost/app") << refused;
        QTest::newRow("double slash") << QStringLiteral("https://localhost//") << refused;
        QTest::newRow("bare question mark") << QStringLiteral("https://localhost/?") << refused;
        QTest::newRow("bare hash") << QStringLiteral("https://localhost#") << refused;
        QTest::newRow("empty user") << QStringLiteral("https://@localhost/") << refused;
        QTest::newRow("user and password")
            << QStringLiteral("https://ana:secret@localhost") << refused;
        QTest::newRow("scheme alone") << QStringLiteral("https://") << refused;
        QTest::newRow("ipv6 loopback over http") << QStringLiteral("http://[::1]:3000/") << refused;
        QTest::newRow("blank") << QStringLiteral(" \n ") << refused;
        QTest::newRow("space in host") << QStringLiteral("https://team site/") << refused;
    }

    void serverURL();
};

void TestAgentRecords::serverURL()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    const std::optional<QUrl> url = AgentClient::serverURL(text);
    QCOMPARE(url.has_value(), !expected.isNull());
    if (url) {
        QCOMPARE(url->toString(), expected);
    }
}

void TestAgentRecords::execution_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("session") << QByteArray(
        R"({"executor":"devin","url":"https://app.devin.ai/s/1"})")
                             << true;
    // Whether a link is acceptable is the client's decision, not the record's.
    QTest::newRow("foreign link") << QByteArray(R"({"executor":"devin","url":"http://elsewhere"})")
                                  << true;
    QTest::newRow("unparseable url")
        << QByteArray(R"({"executor":"devin","url":"https://a b/"})") << false;
    QTest::newRow("empty url") << QByteArray(R"({"executor":"devin","url":""})") << false;
    QTest::newRow("url not a string") << QByteArray(R"({"executor":"devin","url":{}})") << false;
    QTest::newRow("unknown executor")
        << QByteArray(R"({"executor":"robot","url":"https://x"})") << false;
}

QTEST_GUILESS_MAIN(TestAgentRecords)
#include "tst_agentrecords.moc"
