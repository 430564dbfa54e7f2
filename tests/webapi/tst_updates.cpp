#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "apptestsupport.h"
#include "childprocess.h"
#include "httplistener.h"
#include "myhttprequesthandler.h"
#include "routerclient.h"
#include "updatejson.h"
#include "updates.h"

namespace {

const QByteArray unreachable = "{\"error\":\"Unable to connect with server!\"}";
const QByteArray parameterError = "{\"error\":\"Parameter error!\"}";
const QByteArray replyError = "{\"error\":\"Reply error!\"}";
const QByteArray diskError = "{\"error\":\"Unable to write to disk!\"}";
const QByteArray completed = "{\"ok\":\"Completed correctly.\"}";
const QByteArray inProgress = "{\"ok\":\"In progress\"}";
const QByteArray started = "{\"ok\":\"Update started\"}";
const QStringList untouched = {"www/modules/m1/index.html=old index", "www/modules/m1/old.html=kept"};

// A document root with one installed module and its config.ini.
struct Site
{
    explicit Site(const QString &server, int transferTimeout = 500, const QByteArray &extra = QByteArray())
    {
        QDir().mkpath(dir.filePath(QStringLiteral("www/modules/m1")));
        writeFile(dir.filePath(QStringLiteral("www/modules/m1/index.html")), "old index");
        writeFile(dir.filePath(QStringLiteral("www/modules/m1/old.html")), "kept");
        writeFile(config(),
                  "[docroot]\npath=" + dir.filePath(QStringLiteral("www")).toUtf8()
                          + "\n[updates]\nupdateServer=" + server.toUtf8()
                          + "\ntransferTimeout=" + QByteArray::number(transferTimeout) + '\n' + extra);
    }
    QString config() const { return dir.filePath(QStringLiteral("config.ini")); }
    // Every file below the site as "path=content", sorted.
    QStringList files() const
    {
        QStringList out;
        QDirIterator it(dir.path(), {QStringLiteral("*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".ini")) && !path.endsWith(QLatin1String(Updates::downloadMarker)))
                out << QDir(dir.path()).relativeFilePath(path) + QLatin1Char('=') + QString::fromUtf8(readFile(path));
        }
        out.sort();
        return out;
    }
    std::unique_ptr<Updates> client()
    {
        settings = std::make_unique<QSettings>(config(), QSettings::IniFormat);
        settings->beginGroup(QStringLiteral("docroot"));
        return std::make_unique<Updates>(settings.get());
    }
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
};

QByteArray waitForEnd(const Updates &updates)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray status;
    while ((status = updates.getUpdateStatus()) == inProgress && clock.elapsed() < 15000)
        QTest::qWait(10);
    return status;
}

} // namespace

class TestUpdates : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void relativeDownloadPath_data();
    void relativeDownloadPath();
    void elementTexts_data();
    void elementTexts();
    void check4Updates_data();
    void check4Updates();
    void check4UpdatesTimesOut();
    void wholeJobOverHttp();
    void startRefused_data();
    void startRefused();
    void jobEnds_data();
    void jobEnds();
    void fileUrls_data();
    void fileUrls();
    void fileListUrl_data();
    void fileListUrl();
    void downloadDirectory_data();
    void downloadDirectory();
    void swapInInstall();

private:
    QString peerUrl(const QString &path = QString()) const
    {
        return path == QLatin1String("refused") ? QStringLiteral("http://127.0.0.1:%1").arg(freePort())
                                                : QStringLiteral("http://127.0.0.1:%1/").arg(peerPort) + path;
    }
    QString peerFile(const QString &name) const { return peerDir.filePath(name); }

    QTemporaryDir peerDir;
    Child peer;
    int peerPort = 0;
    std::unique_ptr<Site> routerSite;
    MyHttpRequestHandler *router = nullptr;
    HttpListener *listener = nullptr;
    quint16 port = 0;
};

void TestUpdates::initTestCase()
{
    const QMap<QString, QByteArray> files = {
            {"files/modules/m1/index.html", "new index"},
            {"files/modules/m1/style.css", "body{}"},
            {"files/modules/m2/main.js", "main()"},
            {"files/modules/m2/sub/x.html", "<x>"},
            {"files/modules/m2/.secret", "hidden"},
            {"lists/empty.json", "[]"},
            {"lists/object.json", "{\"a\":1}"},
            {"lists/one.json", QByteArray("[\"{base}/files/modules/m1/style.css\"]") + '\0' + "[\"junk\""},
            {"lists/missing.json", "[\"{base}/files/modules/m1/missing.html\"]"},
            {"lists/close.json", "[\"{base}/close/files/modules/m1/index.html\"]"},
            {"lists/redirect.json", "[\"{base}/status/302/modules/m1/index.html\"]"},
            // Hostile lists; the peer serves any path holding "evil".
            {"lists/nomarker.json", "[\"{base}/files/m1/evil.html\"]"},
            {"lists/dotdot.json", "[\"{base}/files/modules/../../evil.html\"]"},
            {"lists/encoded.json", "[\"{base}/modules/%2e%2E/%2E./evil.html\"]"},
            {"lists/backslash.json", "[\"{base}/modules/..\\\\..\\\\evil.html\"]"},
            {"lists/slash.json", "[\"{base}/modules/..%2F..%2Fevil.html\"]"},
            {"lists/goodthenevil.json", "[\"{base}/files/modules/m1/index.html\",\"{base}/modules/../../evil.html\"]"},
            {"lists/otherhost.json", "[\"http://localhost:{port}/files/modules/m1/index.html\"]"},
            {"lists/otherport.json", "[\"http://127.0.0.1:1/files/modules/m1/index.html\"]"},
            {"lists/otherscheme.json", "[\"https://127.0.0.1:{port}/files/modules/m1/index.html\"]"},
            {"lists/trickle.json", "[\"{base}/trickle/modules/m1/index.html\"]"},
            {"lists/huge.json", "[\"" + QByteArray(1024 * 1024, 'a') + "\"]"},
            {"lists/many.json",
             "[" + QByteArray("\"{base}/files/modules/m1/style.css\",").repeated(1001).chopped(1) + "]"},
            // The old module has a file where the new one has a directory.
            {"files/modules/m3/index.html", "new m3"},
            {"files/modules/m3/sub/x.html", "<x3>"}};
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(QDir().mkpath(QFileInfo(peerFile(it.key())).absolutePath()));
        QVERIFY(writeFile(peerFile(it.key()), it.value()));
    }
    QVERIFY(peer.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(BRIO_SOURCE_DIR "/tests/support/peers/update_server.py"), peerDir.path()},
                       "port "));
    peerPort = peer.number(QStringLiteral("port (\\d+)"));
    for (const char *list : {"lists/otherhost.json", "lists/otherscheme.json"})
        QVERIFY(writeFile(peerFile(list), readFile(peerFile(list)).replace("{port}", QByteArray::number(peerPort))));

    // Each file list comes half a second late, so the job is seen running.
    routerSite = std::make_unique<Site>(peerUrl(QStringLiteral("slow")), 100000);
    QVERIFY(writeFile(routerSite->dir.filePath("listener.ini"), "[listener]\nhost=127.0.0.1\nport=0\n"));
    auto *docroot = new QSettings(routerSite->config(), QSettings::IniFormat, this);
    docroot->beginGroup(QStringLiteral("docroot"));
    router = new MyHttpRequestHandler(nullptr, docroot, this);
    QCOMPARE(docroot->group(), QStringLiteral("updates"));
    auto *listenerSettings = new QSettings(routerSite->dir.filePath("listener.ini"), QSettings::IniFormat, this);
    listenerSettings->beginGroup(QStringLiteral("listener"));
    listener = new HttpListener(listenerSettings, router, this);
    port = listener->serverPort();
}

void TestUpdates::cleanupTestCase()
{
    delete listener;
    peer.stop();
}

// clang-format off
void TestUpdates::relativeDownloadPath_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");
    QTest::newRow("module file") << "http://h/x/modules/meter/index.html" << "/modules/meter/index.html";
    QTest::newRow("first marker") << "http://h/modules/a/modules/b.js" << "/modules/a/modules/b.js";
    QTest::newRow("host is a marker") << "http://modules/a.js" << "/modules/a.js";
    QTest::newRow("root, empty piece") << "http://h/root//i.html" << "/root//i.html";
    QTest::newRow("install") << "http://h/../install/s.exe" << "/install/s.exe";
    for (const char *url : {"http://h/files/a.js", "http://h/Modules/a.js", "http://h/modulesx/a.js", "",
                            "http://h/modules/../a.js", "http://h/modules/%2E%2e/a.js", "http://h/modules/.%2E/a.js",
                            "http://h/modules/./a.js", "http://h/modules/..\\a.js", "http://h/modules/..%2Fa.js"})
        QTest::newRow(url) << url << "";
}
// clang-format on

void TestUpdates::relativeDownloadPath()
{
    QFETCH(QString, url);
    QFETCH(QString, path);
    QCOMPARE(updatejson::relativeDownloadPath(url), path);
}

void TestUpdates::elementTexts_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("texts"); // "-": not an array
    QTest::newRow("strings") << QByteArray("[\"a\",\"\",\"b c\"]") << QStringList{"a", "", "b c"};
    QTest::newRow("integers") << QByteArray("[1,-1,-0,2147483648,9223372036854775808,18446744073709551616]")
                              << QStringList{
                                         "1", "-1", "0", "2147483648", "9223372036854776000", "18446744073709552000"};
    QTest::newRow("fractions")
            << QByteArray("[1.0,1.5,0.1,0.000001,1e-7,-2.5e-8,1e20,1e21,1.5e300]")
            << QStringList{"1",     "1.5",     "0.1", "0.000001", "1e-7", "-2.5e-8", "100000000000000000000",
                           "1e+21", "1.5e+300"};
    QTest::newRow("other values") << QByteArray("[true,false,null,[1,[2,null],\"x\"],{\"a\":1}]")
                                  << QStringList{"true", "false", "null", "1,2,,x", "[object Object]"};
    QTest::newRow("empty array") << QByteArray("[]") << QStringList();
    for (const char *text : {"{\"a\":1}", "m1", "\"m1\"", "[\"m1\",", "[1] 2", ""})
        QTest::newRow(text) << QByteArray(text) << QStringList{"-"};
}

void TestUpdates::elementTexts()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, texts);
    const bool isArray = texts != QStringList{"-"};
    bool array = !isArray;
    QCOMPARE(updatejson::textArray(json, &array), isArray ? texts : QStringList());
    QCOMPARE(array, isArray);
    // The modules list arrives encoded once more; a file list ends at NUL.
    QCOMPARE(updatejson::modulesList(json.toPercentEncoding(), &array), isArray ? texts : QStringList());
    QCOMPARE(updatejson::fileList(json + QByteArray("\0]", 2), &array), isArray ? texts : QStringList());
    QCOMPARE(updatejson::fileList("[\"\xE9\"]", &array), QStringList{QString::fromUtf8("\xC3\xA9")});
}

void TestUpdates::check4Updates_data()
{
    QTest::addColumn<QString>("server"); // empty: the router's client
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("posted");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray json = "{\"m1\":\"1.2\"}";
    QTest::newRow("decoded once") << "" << QByteArray("json=%7B%22a%22%3A1%7D") << QByteArray("json={\"a\":1}") << json
                                  << json;
    QTest::newRow("empty value and answer")
            << "" << QByteArray("json=") << QByteArray("json=") << QByteArray() << QByteArray();
    QTest::newRow("not encoded again") << "" << QByteArray("json=a+b%26c%3D%25") << QByteArray("json=a b&c=%")
                                       << QByteArray("not json <>") << QByteArray("not json <>");
    QTest::newRow("binary answer") << "" << QByteArray("json=x") << QByteArray("json=x") << QByteArray("\0\xff\r\n{", 5)
                                   << QByteArray("\0\xff\r\n{", 5);
    QTest::newRow("no json") << "/" << QByteArray("x=1") << QByteArray() << json << parameterError;
    QTest::newRow("error status") << "status/500/" << QByteArray("json=1") << QByteArray() << json << unreachable;
    QTest::newRow("redirect") << "status/302/" << QByteArray("json=1") << QByteArray() << json << unreachable;
    QTest::newRow("refused") << "refused" << QByteArray("json=1") << QByteArray() << json << unreachable;
    QTest::newRow("default server") << "." << QByteArray("json=1") << QByteArray() << json << unreachable;
    const QByteArray mib(1024 * 1024, 'x');
    QTest::newRow("answer of 1 MiB") << "" << QByteArray("json=1") << QByteArray("json=1") << mib << mib;
    QTest::newRow("answer over 1 MiB") << "" << QByteArray("json=1") << QByteArray("json=1") << mib + 'x'
                                       << unreachable;
}

void TestUpdates::check4Updates()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, posted);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, reply);
    QFile::remove(peerFile("posted.bin"));
    QVERIFY(writeFile(peerFile("answer.bin"), answer));
    if (server.isEmpty()) {
        QCOMPARE(testclient::get(port, "/ajax.html?func=check4Updates&" + query).body, reply);
    } else {
        Site site(server == QLatin1String(".") ? server : peerUrl(server));
        t_GetArray parameters{{query.split('=').first(), query.split('=').last()}};
        QCOMPARE(site.client()->check4Updates(parameters), reply);
    }
    QCOMPARE(readFile(peerFile("posted.bin")), posted);
    if (!posted.isEmpty())
        QCOMPARE(readFile(peerFile("posted-type.txt")), QByteArray("application/x-www-form-urlencoded"));
}

void TestUpdates::check4UpdatesTimesOut()
{
    Site site(peerUrl(QStringLiteral("stall/")));
    t_GetArray parameters{{"json", "{}"}};
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(site.client()->check4Updates(parameters), unreachable);
    QVERIFY(clock.elapsed() >= Updates::checkTimeout);
}

void TestUpdates::wholeJobOverHttp()
{
    const auto call = [this](const QByteArray &query) {
        return testclient::get(port, "/ajax.html?func=" + query).body;
    };
    QCOMPARE(QJsonDocument::fromJson(call("getListOfInstalledModules")).object().keys(), QStringList{"m1"});
    QCOMPARE(call("getUpdateStatus"), QByteArray("{}"));
    QCOMPARE(call("startUpdating&modulesList=%5B%22m1%22%2C%22m2%22%5D"), started);
    // Polled on connections of their own while the job runs on this thread.
    QList<QByteArray> seen{call("getUpdateStatus")};
    QCOMPARE(seen.first(), inProgress);
    QCOMPARE(call("startUpdating&modulesList=%5B%22m2%22%5D"), QByteArray("{\"error\":\"Update in progress\"}"));
    const QDeadlineTimer deadline(30000);
    while (seen.last() == inProgress && !deadline.hasExpired())
        seen << call("getUpdateStatus");
    QCOMPARE(seen.last(), completed);
    QCOMPARE(seen.count(inProgress), seen.size() - 1);

    // New files in, existing ones replaced, others kept; hidden ones not
    // installed, and the download directory gone.
    QCOMPARE(routerSite->files(),
             QStringList({"www/modules/m1/index.html=new index", "www/modules/m1/old.html=kept",
                          "www/modules/m1/style.css=body{}", "www/modules/m2/main.js=main()",
                          "www/modules/m2/sub/x.html=<x>"}));
    const QJsonObject listed = QJsonDocument::fromJson(call("getListOfInstalledModules")).object();
    QCOMPARE(listed.keys(), QStringList({"m1", "m2"}));
    QCOMPARE(listed.value("m1").toObject().value("css").toArray(), QJsonArray({"style.css"}));
    QCOMPARE(listed.value("m2").toObject().value("js").toArray(), QJsonArray({"main.js"}));
    // Ended, the next job is taken.
    QCOMPARE(call("startUpdating&modulesList=%5B%22empty%22%5D"), started);
}

void TestUpdates::startRefused_data()
{
    QTest::addColumn<QByteArray>("modulesList"); // "-": none given
    for (const char *list : {"-", "", "[]", "m1", "{\"m1\":1}"})
        QTest::newRow(list) << QByteArray(list);
}

void TestUpdates::startRefused()
{
    QFETCH(QByteArray, modulesList);
    Site site(peerUrl());
    QVERIFY(writeFile(site.dir.filePath("tmp"), "x"));
    t_GetArray parameters;
    if (modulesList != "-")
        parameters.insert("modulesList", modulesList);
    auto updates = site.client();
    QCOMPARE(updates->startUpdating(parameters), parameterError);
    QCOMPARE(updates->getUpdateStatus(), QByteArray("{}"));
    QCOMPARE(site.files(), QStringList{"tmp=x"} + untouched);
}

// clang-format off
void TestUpdates::jobEnds_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("modules");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QByteArray>("config"); // further [updates] lines
    const QStringList withStyle = untouched + QStringList{"www/modules/m1/style.css=body{}"};
    QTest::newRow("list error status") << "status/404/" << QByteArray("[\"m1\"]")
                                       << QByteArray("{\"error\":\"Reply error!\",\"errorNo\":203}") << untouched << QByteArray();
    QTest::newRow("list refused") << "refused" << QByteArray("[\"m1\"]")
                                  << QByteArray("{\"error\":\"Reply error!\",\"errorNo\":1}") << untouched << QByteArray();
    QTest::newRow("list stalls") << "stall/" << QByteArray("[\"m1\"]")
                                 << QByteArray("{\"error\":\"Reply error!\",\"errorNo\":5}") << untouched << QByteArray();
    QTest::newRow("nothing saved") << "" << QByteArray("[\"empty\",\"empty\"]") << diskError << untouched << QByteArray();
    QTest::newRow("list not an array, job goes on")
            << "" << QByteArray("[\"object\",\"one\"]") << completed << withStyle << QByteArray();
    QTest::newRow("missing file") << "" << QByteArray("[\"one\",\"missing\"]") << replyError
                                  << untouched + QStringList{"tmp/modules/m1/style.css=body{}"} << QByteArray();
    QTest::newRow("closed mid-body") << "" << QByteArray("[\"close\"]") << replyError << untouched << QByteArray();
    QTest::newRow("redirected file") << "" << QByteArray("[\"redirect\"]") << replyError << untouched << QByteArray();
    // Nothing lands outside the download directory, nothing is installed.
    for (const char *list : {"nomarker", "dotdot", "encoded", "backslash", "slash"})
        QTest::newRow(list) << "" << "[\"" + QByteArray(list) + "\"]" << replyError << untouched << QByteArray();
    QTest::newRow("good then hostile") << "" << QByteArray("[\"goodthenevil\"]") << replyError
                                       << untouched + QStringList{"tmp/modules/m1/index.html=new index"} << QByteArray();
    // Only the update server's own files, within the bounds.
    for (const char *list : {"otherhost", "otherport", "otherscheme", "huge", "many"})
        QTest::newRow(list) << "" << "[\"" + QByteArray(list) + "\"]" << replyError << untouched << QByteArray();
    QTest::newRow("file over maxFileSize") << "" << QByteArray("[\"m1\"]") << replyError << untouched
                                           << QByteArray("maxFileSize=8\n");
    QTest::newRow("file at maxFileSize") << "" << QByteArray("[\"m1\"]") << completed
                                         << QStringList{"www/modules/m1/index.html=new index",
                                                        "www/modules/m1/old.html=kept", "www/modules/m1/style.css=body{}"}
                                         << QByteArray("maxFileSize=9\n");
    QTest::newRow("job over maxJobSize") << "" << QByteArray("[\"m1\"]") << replyError
                                         << untouched + QStringList{"tmp/modules/m1/index.html=new index"}
                                         << QByteArray("maxJobSize=14\n");
    QTest::newRow("trickle past jobTimeout") << "" << QByteArray("[\"trickle\"]") << replyError << untouched
                                             << QByteArray("jobTimeout=1500\n");
}
// clang-format on

void TestUpdates::jobEnds()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, modules);
    QFETCH(QByteArray, status);
    QFETCH(QStringList, files);
    QFETCH(QByteArray, config);
    Site site(peerUrl(server), 500, config);
    auto updates = site.client();
    t_GetArray parameters{{"modulesList", modules}};
    QCOMPARE(updates->startUpdating(parameters), started);
    // A skipped module clears the flag while the job goes on: wait for the
    // final text rather than for the end of "In progress".
    QTRY_COMPARE_WITH_TIMEOUT(updates->getUpdateStatus(), status, 15000);
    files.sort();
    QCOMPARE(site.files(), files);
    t_GetArray next{{"modulesList", "[\"empty\"]"}};
    QCOMPARE(updates->startUpdating(next), started);
    waitForEnd(*updates);
}

void TestUpdates::fileUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("fetched");
    QTest::newRow("same server") << "http://127.0.0.1:8080/files/modules/a.js" << true;
    QTest::newRow("scheme in capitals") << "HTTP://127.0.0.1:8080/modules/a.js" << true;
    QTest::newRow("default port") << "http://127.0.0.1/modules/a.js" << false;
    QTest::newRow("other scheme") << "https://127.0.0.1:8080/modules/a.js" << false;
    QTest::newRow("other name, same machine") << "http://localhost:8080/modules/a.js" << false;
    QTest::newRow("user info hides the host") << "http://127.0.0.1:8080@evil.test/modules/a.js" << false;
    QTest::newRow("local file") << "file:///etc/modules/passwd" << false;
    QTest::newRow("relative") << "/modules/a.js" << false;
}

void TestUpdates::fileUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, fetched);
    QCOMPARE(Updates::sameServer(QUrl(url, QUrl::TolerantMode), QUrl(QStringLiteral("http://127.0.0.1:8080/upd/"))),
             fetched);
}

void TestUpdates::fileListUrl_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QByteArray>("url");
    QTest::newRow("plain") << "http://h/u"
                           << "m1" << QByteArray("http://h/u/fileList?moduleName=m1");
    QTest::newRow("trailing slash") << "http://h/u/"
                                    << "m1" << QByteArray("http://h/u/fileList?moduleName=m1");
    QTest::newRow("a second parameter") << "http://h/"
                                        << "a&moduleName=b"
                                        << QByteArray("http://h/fileList?moduleName=a%26moduleName%3Db");
    QTest::newRow("plus, space, percent, hash") << "http://h/" << QString::fromUtf8("a+b c%2F#é")
                                                << QByteArray("http://h/fileList?moduleName=a%2Bb%20c%252F%23%C3%A9");
}

void TestUpdates::fileListUrl()
{
    QFETCH(QString, server);
    QFETCH(QString, module);
    QFETCH(QByteArray, url);
    const QUrl built = Updates::fileListUrl(server, module);
    QCOMPARE(built.toEncoded(), url);
    QCOMPARE(QUrlQuery(built).queryItemValue(QStringLiteral("moduleName"), QUrl::FullyDecoded), module);
}

void TestUpdates::downloadDirectory_data()
{
    QTest::addColumn<QString>("found"); // what stands at tmp before the job
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("status");
    for (const char *found : {"a file", "a link to a marked directory", "a directory without the marker",
                              "a directory whose marker is a link"})
        QTest::newRow(found) << found << diskError << diskError;
    QTest::newRow("ours, with a link inside") << "ours" << started << completed;
}

void TestUpdates::downloadDirectory()
{
    QFETCH(QString, found);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, status);
    Site site(peerUrl());
    const QString victim = site.dir.filePath(QStringLiteral("victim"));
    const QString tmp = site.dir.filePath(QStringLiteral("tmp"));
    const QString marker = QLatin1String("/") + QLatin1String(Updates::downloadMarker);
    QVERIFY(QDir().mkpath(victim));
    QVERIFY(writeFile(victim + QStringLiteral("/keep.txt"), "keep"));
    QVERIFY(writeFile(victim + marker, ""));
    if (found == QLatin1String("a file"))
        QVERIFY(writeFile(tmp, "x"));
    else if (found == QLatin1String("a link to a marked directory"))
        QVERIFY(QFile::link(victim, tmp));
    else
        QVERIFY(QDir().mkpath(tmp));
    if (found == QLatin1String("a directory without the marker"))
        QVERIFY(writeFile(tmp + QStringLiteral("/keep.txt"), "keep"));
    if (found == QLatin1String("a directory whose marker is a link"))
        QVERIFY(QFile::link(victim + marker, tmp + marker));
    if (found == QLatin1String("ours")) {
        QVERIFY(writeFile(tmp + marker, ""));
        QVERIFY(QFile::link(victim, tmp + QStringLiteral("/modules")));
    }

    auto updates = site.client();
    t_GetArray parameters{{"modulesList", "[\"one\"]"}};
    QCOMPARE(updates->startUpdating(parameters), reply);
    QTRY_COMPARE_WITH_TIMEOUT(updates->getUpdateStatus(), status, 15000);
    // Nothing that was not made here is deleted, nothing is installed
    // through a link.
    QCOMPARE(QDir(victim).entryList(QDir::Files | QDir::Hidden), QStringList({Updates::downloadMarker, "keep.txt"}));
    QCOMPARE(readFile(victim + QStringLiteral("/keep.txt")), QByteArray("keep"));
    QCOMPARE(QFileInfo(tmp).exists() || QFileInfo(tmp).isSymLink(), reply == diskError);
    if (found == QLatin1String("a directory without the marker"))
        QCOMPARE(readFile(tmp + QStringLiteral("/keep.txt")), QByteArray("keep"));
    QCOMPARE(readFile(site.dir.filePath(QStringLiteral("www/modules/m1/style.css"))),
             reply == started ? QByteArray("body{}") : QByteArray());
}

void TestUpdates::swapInInstall()
{
    Site site(peerUrl());
    const QString m3 = site.dir.filePath(QStringLiteral("www/modules/m3/"));
    QVERIFY(QDir().mkpath(m3));
    QVERIFY(writeFile(m3 + QStringLiteral("index.html"), "old m3"));
    QVERIFY(writeFile(m3 + QStringLiteral("sub"), "a file"));
    QVERIFY(writeFile(site.dir.filePath(QStringLiteral("www/modules/m1/.hidden")), "h"));
    auto updates = site.client();
    t_GetArray parameters{{"modulesList", "[\"m1\",\"m3\"]"}};
    QCOMPARE(updates->startUpdating(parameters), started);
    QTRY_COMPARE_WITH_TIMEOUT(updates->getUpdateStatus(), diskError, 15000);
    // m1 went in whole, its old and hidden files kept; m3 could not be
    // built (a file stands where the new directory goes) and is as it was.
    const QStringList files = site.files();
    QCOMPARE(files.filter(QStringLiteral("www/")),
             QStringList({"www/modules/m1/.hidden=h", "www/modules/m1/index.html=new index",
                          "www/modules/m1/old.html=kept", "www/modules/m1/style.css=body{}",
                          "www/modules/m3/index.html=old m3", "www/modules/m3/sub=a file"}));
}

QTEST_MAIN(TestUpdates)
#include "tst_updates.moc"
