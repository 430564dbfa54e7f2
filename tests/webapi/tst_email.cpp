#include <QDateTime>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <memory>

#include "email.h"
#include "apptestsupport.h"
#include "childprocess.h"
#include "httptestsupport.h"

namespace {

const QByteArray toolError = "curl: (7) Failed to connect to 127.0.0.1 port 465 after 0 ms: Connection refused\n";

// The mail tool's stand-in: keeps its arguments, its standard input and the
// file it was told to upload, then succeeds, fails like curl, or hangs, as
// the file "mode" says.
const QByteArray fakeTool = "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > args.txt\n"
                            "cat > stdin.txt\n"
                            "while [ $# -gt 0 ]; do [ \"$1\" = -T ] && cp \"$2\" uploaded.txt; shift; done\n"
                            "case \"$(cat mode)\" in\n"
                            "  error) printf '"
        + toolError.trimmed()
        + "\\n' >&2; exit 7 ;;\n"
          "  hang) exec sleep 60 ;;\n"
          "  silentfail) exit 6 ;;\n"
          "esac\n"
          "printf '  %% Total    %% Received\\n' >&2\n";

QByteArray json(const QStringList &values)
{
    QByteArray text("{");
    const char *keys[] = {"name", "surname", "email", "company", "phone", "module", "message"};
    for (int i = 0; i < values.size(); ++i)
        text += QByteArray(i ? "," : "") + '"' + keys[i % 7] + "\":\"" + values.at(i).toUtf8() + '"';
    return text + '}';
}

const QStringList sample = {"Ann", "Lee", "ann@example.test", "ACME", "123", "Meter", "Hello"};

} // namespace

class TestEmail : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void readValues_data();
    void readValues();
    void lengthLimits_data();
    void lengthLimits();
    void messageBytes();
    void lineBreaks_data();
    void lineBreaks();
    void toolOutcomes_data();
    void toolOutcomes();
    void refusedBeforeTheTool_data();
    void refusedBeforeTheTool();
    void timeWindow_data();
    void timeWindow();
    void threeReportsPerRun();
    void filesArePrivate();
    void realSendOverSmtps_data();
    void realSendOverSmtps();

private:
    QString config(const QByteArray &email);
    QByteArray send(Email &email, const QByteArray &jsonValue);

    QTemporaryDir dir;
    QString originalDir;
    QString toolConfig;
};

void TestEmail::initTestCase()
{
    QVERIFY(dir.isValid());
    // init() clears the per-user store: never the real one.
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("xdg")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    QCoreApplication::setOrganizationName(QStringLiteral("Tavik"));
    QCoreApplication::setApplicationName(QStringLiteral("Brio"));
    QVERIFY(dir.isValid());
    originalDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("fakecurl")), fakeTool, true));
    toolConfig = config("server=mail.example.test\nfrom=brio@example.test\nto=support@example.test\n"
                        "user=brio\npassword=\"p:w d\\\"\\\\\"\ncurl="
                        + dir.filePath(QStringLiteral("fakecurl")).toUtf8() + '\n');
}

void TestEmail::cleanupTestCase()
{
    QDir::setCurrent(originalDir);
}

void TestEmail::init()
{
    QSettings().clear();
    for (const char *name : {"args.txt", "stdin.txt", "uploaded.txt", "mode"})
        QFile::remove(QString::fromLatin1(name));
    for (const char *name : {Email::messageFile, Email::errorFile}) {
        QFile::remove(Email::filePath(name));
        QDir().rmdir(Email::filePath(name));
    }
}

QString TestEmail::config(const QByteArray &email)
{
    static int count = 0;
    const QString file = dir.filePath(QStringLiteral("config%1.ini").arg(++count));
    writeFile(file, "[email]\n" + email);
    return file;
}

QByteArray TestEmail::send(Email &email, const QByteArray &jsonValue)
{
    t_GetArray parameters;
    parameters.insert("func", "sendEmail");
    parameters.insert("json", jsonValue);
    return email.sendEmail(parameters);
}

void TestEmail::readValues_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("values");
    const QStringList none;

    QTest::newRow("browser JSON, whole values")
            << QByteArray("{\"name\":\"Ann\",\"surname\":\"Lee\",\"email\":\"a@b.c\",\"company\":\"ACME, Inc.\","
                          "\"phone\":\"+48 1\",\"module\":\"Meter\",\"message\":\"Hello, the meter shows Error: 5\"}")
            << QStringList{"Ann", "Lee", "a@b.c", "ACME, Inc.", "+48 1", "Meter", "Hello, the meter shows Error: 5"};
    QTest::newRow("JSON by position, not by key")
            << QByteArray("{\"z\":\"1\",\"y\":\"2\",\"x\":\"3\",\"w\":\"4\",\"v\":\"5\",\"u\":\"6\",\"t\":\"7\"}")
            << QStringList{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("JSON duplicate keys keep their places")
            << QByteArray("{\"a\":\"1\",\"a\":\"2\",\"a\":\"3\",\"a\":\"4\",\"a\":\"5\",\"a\":\"6\",\"a\":\"7\"}")
            << QStringList{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("JSON escapes, numbers as written, extra members ignored")
            << QByteArray(" { \"a\" : \"q\\\"\\\\\\u00e9\" , \"b\":\"{}\",\"c\":\"\",\"d\":\"\",\"e\":123456789012,"
                          "\"f\":-1.5e3,\"g\":\"x\\ny\",\"h\":true}")
            << QStringList{QString::fromUtf8("q\"\\é"), "{}", "", "", "123456789012", "-1.5e3", "x\ny"};
    QTest::newRow("JSON encoded once more") << QByteArray(
            "%7B%22a%22%3A%221%2C2%22,\"b\":\"2\",\"c\":\"3\",\"d\":\"4\",\"e\":\"5\",\"f\":\"6\",\"g\":\"7\"}")
                                            << QStringList{"1,2", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("JSON with six members") << json(sample.mid(0, 6)) << none;
    QTest::newRow("JSON true") << QByteArray(
            "{\"a\":true,\"b\":\"\",\"c\":\"\",\"d\":\"\",\"e\":\"\",\"f\":\"\",\"g\":\"\"}")
                               << none;
    QTest::newRow("JSON null") << QByteArray(
            "{\"a\":\"\",\"b\":\"\",\"c\":\"\",\"d\":\"\",\"e\":\"\",\"f\":\"\",\"g\":null}")
                               << none;
    QTest::newRow("JSON object member") << QByteArray(
            "{\"a\":{\"x\":\"1\"},\"b\":\"\",\"c\":\"\",\"d\":\"\",\"e\":\"\",\"f\":\"\",\"g\":\"\"}")
                                        << none;

    // Anything that is not a JSON object: the text rule.
    QTest::newRow("text rule") << QByteArray("{name:Ann,surname:Lee,email:a@b,company:,phone:1,module:M,message:x\\ny}")
                               << QStringList{"Ann", "Lee", "a@b", "", "1", "M", "x\\ny"};
    QTest::newRow("text: comma shifts, colon cuts, quotes and braces go, spaces stay")
            << QByteArray("n:A B ,s:B,e:c\"d}:ignored,c:x,:y,p:1,m:M,msg:z")
            << QStringList{"A B ", "B", "cd", "x", "y", "1", "M"};
    QTest::newRow("text with six values") << QByteArray("a:1,b:2,c:3,d:4,e:5,f:6") << none;
    QTest::newRow("text piece without colon") << QByteArray("a:1,b:2,c3,d:4,e:5,f:6,g:7") << none;
    QTest::newRow("broken JSON goes the text way")
            << QByteArray("{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\",\"e\":\"5\",\"f\":\"6\",\"g\":\"7\",}")
            << QStringList{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("empty") << QByteArray() << none;
}

void TestEmail::readValues()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, values);
    QCOMPARE(Email::readValues(json), values);
}

void TestEmail::lengthLimits_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("reply");
    const int limits[] = {20, 30, 30, 50, 25, 20, 2000};
    for (int i = 0; i < 7; ++i) {
        QTest::addRow("value %d at its limit", i + 1) << i << limits[i] << QByteArray("{\"status\":\"ok!\"}");
        QTest::addRow("value %d over it", i + 1) << i << limits[i] + 1 << QByteArray("{\"error\":\"err2!\"}");
    }
}

void TestEmail::lengthLimits()
{
    QFETCH(int, position);
    QFETCH(int, length);
    QFETCH(QByteArray, reply);
    QStringList values = sample;
    values[position] = QString(length, QLatin1Char('x'));
    QVERIFY(writeFile(QStringLiteral("mode"), "ok"));
    Email email(toolConfig);
    QCOMPARE(send(email, json(values)), reply);
    QCOMPARE(QFile::exists(QStringLiteral("args.txt")), reply.contains("ok!"));
}

void TestEmail::messageBytes()
{
    // The message of the text rule: x, backslash, n, y.
    const QStringList values = Email::withoutLineBreaks({"A", "B", "a@b", "", "1", "M", "x\\ny"}, false);
    QCOMPARE(Email::messageFileBytes(values),
             QByteArray("Subject: A B sent a message.\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n"
                        "Content-Type: text/plain;charset=utf-8\r\n"
                        "Client name   A\r\n"
                        "Client surname   B\r\n"
                        "Client email   a@b\r\n"
                        "Client company   \r\n"
                        "Client phone   1\r\n"
                        "Client Brio version   0.3.15\r\n"
                        "Client Brio active module   M\r\n"
                        "Client message   \r\n"
                        "x y\r\n"));
    QVERIFY(Email::messageFileBytes({QString::fromUtf8("Zoë"), "", "", "", "", "", ""})
                    .startsWith("Subject: Zo\xc3\xab  sent"));
}

void TestEmail::lineBreaks_data()
{
    QTest::addColumn<bool>("isJson");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("cleaned");
    QTest::newRow("JSON newlines in the message") << true << QStringList{"A", "B", "", "", "", "", "a\nb\r\nc\rd\\ne"}
                                                  << QStringList{"A", "B", "", "", "", "", "a b c d\\ne"};
    QTest::newRow("text rule backslash-n") << false << QStringList{"A", "B", "", "", "", "", "a\\nb\\n"}
                                           << QStringList{"A", "B", "", "", "", "", "a b "};
    QTest::newRow("no forged header in the subject") << false << QStringList{"A\r\nBcc: x", "B\n", "", "", "", "", ""}
                                                     << QStringList{"A Bcc: x", "B ", "", "", "", "", ""};
}

void TestEmail::lineBreaks()
{
    QFETCH(bool, isJson);
    QFETCH(QStringList, values);
    QFETCH(QStringList, cleaned);
    QCOMPARE(Email::withoutLineBreaks(values, isJson), cleaned);
}

void TestEmail::toolOutcomes_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("sent") << QByteArray("ok") << QByteArray("{\"status\":\"ok!\"}") << QByteArray();
    QTest::newRow("curl error") << QByteArray("error") << QByteArray("{\"status\":\"err!\"}") << toolError;
    QTest::newRow("hangs: stopped, not sent") << QByteArray("hang") << QByteArray("{\"status\":\"err!\"}")
                                              << QByteArray("curl: no answer within 2000 ms, stopped\n");
    QTest::newRow("silent failure") << QByteArray("silentfail") << QByteArray("{\"status\":\"err!\"}")
                                    << QByteArray("curl: ended with status 6\n");
}

void TestEmail::toolOutcomes()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, error);
    QVERIFY(writeFile(QStringLiteral("mode"), mode));
    Email email(toolConfig);
    email.setToolTimeout(2000);
    const QStringList values = {"Ann", "Lee", "ann@example.test", "", "1", "M", "Hi there"};
    QCOMPARE(send(email, json(values)), reply);

    // The login reaches curl on its standard input, never on its command line.
    QCOMPARE(readFile(QStringLiteral("args.txt")),
             "--ssl-reqd\n--url\nsmtps://mail.example.test:465\n--mail-from\nbrio@example.test\n--mail-rcpt\n"
             "support@example.test\n-K\n-\n-T\n"
                     + Email::filePath(Email::messageFile).toUtf8() + '\n');
    QCOMPARE(readFile(QStringLiteral("stdin.txt")), QByteArray("user = \"brio:p:w d\\\"\\\\\"\n"));
    QCOMPARE(readFile(QStringLiteral("uploaded.txt")), Email::messageFileBytes(Email::withoutLineBreaks(values, true)));
    QCOMPARE(readFile(Email::filePath(Email::errorFile)), error);
    QSettings store;
    QCOMPARE(store.contains(QStringLiteral("time")), error.isEmpty());
    QCOMPARE(store.value(QStringLiteral("how_many_email_send")).toInt(), error.isEmpty() ? 1 : 0);
}

void TestEmail::refusedBeforeTheTool_data()
{
    QTest::addColumn<QByteArray>("emailConfig");
    QTest::addColumn<bool>("blockMessageFile");
    QTest::addColumn<bool>("withJson");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("no json") << QByteArray() << false << false << QByteArray("{\"error\":\"Parameter error!\"}")
                             << QByteArray();
    QTest::newRow("no server") << QByteArray("curl=./fakecurl\n") << false << true
                               << QByteArray("{\"status\":\"err!\"}")
                               << QByteArray("No mail server is configured ([email] server in config.ini).");
    QTest::newRow("message file not writable") << QByteArray() << true << true << QByteArray("{\"status\":\"err!\"}")
                                               << QByteArray("Cannot write emailMessage.txt: ");
    QTest::newRow("tool missing") << QByteArray("server=x\ncurl=/nonexistent/curl\n") << false << true
                                  << QByteArray("{\"status\":\"err!\"}")
                                  << QByteArray("curl: cannot start /nonexistent/curl");
}

void TestEmail::refusedBeforeTheTool()
{
    QFETCH(QByteArray, emailConfig);
    QFETCH(bool, blockMessageFile);
    QFETCH(bool, withJson);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, error);
    if (blockMessageFile)
        QVERIFY(QDir().mkpath(Email::filePath(Email::messageFile)));
    Email email(emailConfig.isEmpty() ? toolConfig : config(emailConfig));
    t_GetArray parameters;
    if (withJson)
        parameters.insert("json", json(sample));
    QCOMPARE(email.sendEmail(parameters), reply);
    QVERIFY(!QFile::exists(QStringLiteral("args.txt")));
    QVERIFY2(readFile(Email::filePath(Email::errorFile)).startsWith(error),
             readFile(Email::filePath(Email::errorFile)).constData());
    QVERIFY(!QSettings().contains(QStringLiteral("time")));
}

void TestEmail::timeWindow_data()
{
    QTest::addColumn<int>("secondsAgo"); // INT_MIN: no report yet
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("10 s") << 10 << QByteArray("{\"status\":\"time\",\"timeleft\":\"890\"}");
    QTest::newRow("1 s") << 1 << QByteArray("{\"status\":\"time\",\"timeleft\":\"899\"}");
    QTest::newRow("899 s") << 899 << QByteArray("{\"status\":\"time\",\"timeleft\":\"1\"}");
    QTest::newRow("900 s") << 900 << QByteArray("{\"status\":\"ok!\"}");
    QTest::newRow("0 s") << 0 << QByteArray("{\"status\":\"time\",\"timeleft\":\"900\"}");
    QTest::newRow("clock set back") << -60 << QByteArray("{\"status\":\"time\",\"timeleft\":\"900\"}");
    QTest::newRow("none yet") << INT_MIN << QByteArray("{\"status\":\"ok!\"}");
}

void TestEmail::timeWindow()
{
    QFETCH(int, secondsAgo);
    QFETCH(QByteArray, reply);
    QVERIFY(writeFile(QStringLiteral("mode"), "ok"));
    if (secondsAgo != INT_MIN)
        QSettings().setValue(QStringLiteral("time"), QDateTime::currentDateTime().addSecs(-secondsAgo));
    Email email(toolConfig);
    QCOMPARE(send(email, json(sample)), reply);
    // A time ahead of the clock starts the window anew, now.
    if (secondsAgo < 0 && secondsAgo != INT_MIN)
        QVERIFY(QSettings().value(QStringLiteral("time")).toDateTime() <= QDateTime::currentDateTime());
    QCOMPARE(QFile::exists(QStringLiteral("args.txt")), reply.contains("ok!"));
}

void TestEmail::threeReportsPerRun()
{
    QVERIFY(writeFile(QStringLiteral("mode"), "ok"));
    Email email(toolConfig);
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(send(email, json(sample)), QByteArray("{\"status\":\"ok!\"}"));
        QSettings store;
        QCOMPARE(store.value(QStringLiteral("how_many_email_send")).toInt(), i);
        QVERIFY(qAbs(store.value(QStringLiteral("time")).toDateTime().secsTo(QDateTime::currentDateTime())) < 5);
        store.remove(QStringLiteral("time"));
    }
    QFile::remove(QStringLiteral("args.txt"));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(send(email, json(sample)), QByteArray("{\"status\":\"ok!\"}"));
    QVERIFY(clock.elapsed() >= 1400);
    QVERIFY(!QFile::exists(QStringLiteral("args.txt")));
    QVERIFY(!QSettings().contains(QStringLiteral("time")));
}

void TestEmail::filesArePrivate()
{
    // Links planted where the files go are replaced, never written through.
    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    QVERIFY(writeFile(victim, "mine"));
    QVERIFY(QDir().mkpath(QFileInfo(Email::filePath(Email::messageFile)).absolutePath()));
    for (const char *name : {Email::messageFile, Email::errorFile})
        QVERIFY(QFile::link(victim, Email::filePath(name)));
    QVERIFY(writeFile(QStringLiteral("mode"), "error"));
    Email email(toolConfig);
    QCOMPARE(send(email, json(sample)), QByteArray("{\"status\":\"err!\"}"));
    QCOMPARE(readFile(victim), QByteArray("mine"));
    for (const char *name : {Email::messageFile, Email::errorFile}) {
        const QFileInfo file(Email::filePath(name));
        QVERIFY(!file.isSymLink());
        // Owner, group and others: the owner alone reads and writes.
        QCOMPARE(int(file.permissions() & 0x7077), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    QCOMPARE(readFile(Email::filePath(Email::errorFile)), toolError);
}

void TestEmail::realSendOverSmtps_data()
{
    QTest::addColumn<QByteArray>("server"); // both mailboxes show the certificate of 127.0.0.1
    QTest::addColumn<QByteArray>("tls");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray ok = "{\"status\":\"ok!\"}";
    const QByteArray err = "{\"status\":\"err!\"}";
    QTest::newRow("verified with caFile") << QByteArray("127.0.0.1") << QByteArray("caFile={ca}\n") << ok;
    QTest::newRow("unknown CA") << QByteArray("127.0.0.1") << QByteArray() << err;
    QTest::newRow("wrong name") << QByteArray("127.0.0.2") << QByteArray("caFile={ca}\n") << err;
    QTest::newRow("wrong name, insecureTls") << QByteArray("127.0.0.2") << QByteArray("insecureTls=true\n") << ok;
}

void TestEmail::realSendOverSmtps()
{
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, tls);
    QFETCH(QByteArray, reply);
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 465))
            QSKIP("port 465 cannot be bound here (./test.sh runs the tests where it can)");
    }
    // A certificate for 127.0.0.1 only, its own CA, named to curl as caFile.
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    if (!QFile::exists(cert)) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
    }
    const QString out = dir.filePath(QStringLiteral("mailbox"));
    QVERIFY(QDir().mkpath(out));
    QFile::remove(out + QStringLiteral("/message.eml"));
    QFile::remove(out + QStringLiteral("/envelope.txt"));
    Child mailbox;
    QVERIFY(mailbox.start(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(BRIO_SOURCE_DIR "/tests/support/peers/smtps_sink.py"), "--host",
                           QString::fromLatin1(server), "--port", "465", "--cert", cert, "--key", key, "--out", out},
                          "ready"));

    Email email(config("server=" + server
                       + "\nfrom=brio@example.test\nto=support@example.test\nuser=brio\n"
                         "password=secret\n"
                       + QByteArray(tls).replace("{ca}", cert.toUtf8())));
    const QByteArray report =
            "{\"name\":\"Zoë\",\"surname\":\"Lee\",\"email\":\"z@example.test\",\"company\":\"ACME, Inc.\","
            "\"phone\":\"+48 1\",\"module\":\"Meter\",\"message\":\"Hello, the meter shows Error: 5\\nThanks\"}";
    QCOMPARE(send(email, report), reply);
    if (reply.contains("err!")) {
        // The login never left: the connection ended at the certificate.
        QVERIFY(readFile(Email::filePath(Email::errorFile)).contains("curl:"));
        QTest::qWait(200);
        QVERIFY(!QFile::exists(out + QStringLiteral("/envelope.txt")));
        return;
    }
    QVERIFY(httptest::waitFor([&] { return QFile::exists(out + QStringLiteral("/message.eml")); }, 10000));
    QCOMPARE(readFile(out + QStringLiteral("/message.eml")), readFile(Email::filePath(Email::messageFile)));
    QVERIFY(readFile(Email::filePath(Email::messageFile))
                    .contains("Client message   \r\nHello, the meter shows Error: 5 Thanks\r\n"));
    QCOMPARE(readFile(out + QStringLiteral("/envelope.txt")),
             QByteArray("from brio@example.test\nto support@example.test\nlogin brio:secret\n"));
}

QTEST_GUILESS_MAIN(TestEmail)
#include "tst_email.moc"
