/*
 * Tests the update check and the file-list chain of the main window against the local HTTPS server
 * that KZ_ServiceTestEnv starts, and the order in which closing the window ends the client thread.
 * Routes tell the server what to answer for each path. A KZ_GuiFixture answers and records every
 * message box. After each run the test compares the box texts, the requests the server recorded
 * and the files written into the application directory. The time route is set once for the whole
 * run, init clears the recorded requests before each row, and cleanup deletes the files the rows
 * wrote.
 */
#include "kz_gui_fixture.h"
#include "kz_mainwindow.h"
#include "kz_progressdialog.h"
#include "kz_service_test_env.h"
#include "kz_serviceprotocol.h"
#include "kz_tovuclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {
// The window with the names that the shipped tool leaves empty.
class ServiceWindow : public KZ_MainWindow
{
public:
    using KZ_MainWindow::setCurrentVersion;
    using KZ_MainWindow::setFileListName;
    using KZ_MainWindow::setProgramChecksum;
    using KZ_MainWindow::setUpdateName;
};

// A route object carries the response body hex-encoded under "body_hex", so any bytes, JSON text
// included, reach the server unchanged.
QJsonObject route(const QByteArray &body)
{
    return {{"body_hex", QString::fromLatin1(body.toHex())}};
}

// Builds the list answer {"data":[entry]} with one item. For "new program" the size field is 11,
// the byte count of the content. The checksum is passed separately, so a row can give one that
// does not match the content.
QJsonObject listRoute(const QString &version, const QString &uptime, const QString &link,
                      const QByteArray &content, const QString &checksum)
{
    const QJsonObject entry {{"size", content.size()},
                             {"checksum", checksum},
                             {"version", version},
                             {"uptime", uptime},
                             {"link", link}};
    return route(QJsonDocument(QJsonObject {{"data", QJsonArray {entry}}}).toJson());
}

// The window writes downloads into the application directory, so both the checks and cleanup look
// there.
QString inAppDir(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

// Box texts in the order the fixture saw them, so a comparison also checks that order and that no
// extra box appeared.
QStringList texts(const KZ_GuiFixture &gui)
{
    QStringList list;
    for (const KZ_GuiFixture::Box &box : gui.boxes())
        list.append(box.text);
    return list;
}

// One "METHOD path" string per recorded request, in arrival order, e.g. "POST " plus the list
// path.
QStringList requests(const KZ_TestHttpsServer &server)
{
    QStringList list;
    for (const QJsonObject &record : server.records())
        list.append(record.value("method").toString() + ' ' + record.value("path").toString());
    return list;
}
} // namespace

class tst_framework_service : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void updateCheck_data();
    void updateCheck();
    void fileListChain();
    void closingStopsClientThreadFirst();

private:
    KZ_ServiceTestEnv m_env;
    // Owned by m_env and borrowed here; valid from initTestCase on.
    KZ_TestHttpsServer *m_server = nullptr;
    // Files a test writes into the application directory.
    QString m_updateName = QStringLiteral("kzupdate%1").arg(QCoreApplication::applicationPid());
    // Cleanup matches both names by the prefix plus "_". The pid keeps files from concurrent runs
    // apart.
    QString m_listName = QStringLiteral("kzlist%1").arg(QCoreApplication::applicationPid());
};

void tst_framework_service::initTestCase()
{
    QString error;
    QVERIFY2(m_env.setUp(&error), qPrintable(error));
    m_server = m_env.server.get();
    // Set only here: every test asks for the time first, and init clears only the records, not the
    // routes.
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), route(R"({"data":1700000000})"));
}

void tst_framework_service::init()
{
    // init runs before every data row as well, so requests() shows only the current row's traffic.
    m_server->clearRecords();
}

void tst_framework_service::cleanup()
{
    // Removes, for example, kzupdate<pid>_1.5.exe and kzlist<pid>_2.0.exe, whether or not the row
    // passed.
    for (const QString &prefix : {m_updateName, m_listName}) {
        for (const QString &name :
             QDir(QCoreApplication::applicationDirPath()).entryList({prefix + "_*"}, QDir::Files))
            QFile::remove(inAppDir(name));
    }
}

void tst_framework_service::updateCheck_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("goodChecksum");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("downloaded");
    QTest::addColumn<bool>("written");
    const QString question
        = QStringLiteral("The latest version on the server is 1.5, download it?");
    // The saved name is the update name, "_", the server version and ".exe".
    const QString name = m_updateName + "_1.5.exe";
    const QByteArray content("new program");
    // "1.5.0" against "1.5" counts as already the latest, so only the time and list requests are
    // expected.
    QTest::newRow("latest already")
        << "1.5.0"
        << "1.5" << true << int(QMessageBox::Yes)
        << QStringList {"The current version is already the latest version."} << false << false;
    QTest::newRow("download") << "1.4"
                              << "1.5" << true << int(QMessageBox::Yes)
                              << QStringList {question,
                                              "New version downloaded successfully, saved as \""
                                                  + name + "\""}
                              << true << true;
    // The list names the MD5 of "other" while the server sends "new program". The download happens
    // (downloaded is true) but no file is written, and the box shows both sums.
    QTest::newRow("wrong MD5")
        << "1.4"
        << "1.5" << false << int(QMessageBox::Yes)
        << QStringList {question,
                        "ERROR: The MD5 value of the downloaded data is incorrect. Please try "
                        "again.\nMD5 of data on server  = "
                            + KZ_serviceProtocol::md5Text("other")
                            + "\nMD5 of downloaded data = " + KZ_serviceProtocol::md5Text(content)}
        << true << false;
    QTest::newRow("declined") << "1.4"
                              << "1.5" << true << int(QMessageBox::No) << QStringList {question}
                              << false << false;
    // A version with a path in it is rejected before any download or question.
    QTest::newRow("unsafe version")
        << "1.4"
        << "../x" << true << int(QMessageBox::Yes)
        << QStringList {"ERROR: Invalid version \"../x\" on server."} << false << false;
}

void tst_framework_service::updateCheck()
{
    QFETCH(QString, current);
    QFETCH(QString, latest);
    QFETCH(bool, goodChecksum);
    QFETCH(int, answer);
    QFETCH(QStringList, boxes);
    QFETCH(bool, downloaded);
    QFETCH(bool, written);
    const QByteArray content("new program");
    m_server->setRoute(KZ_ServiceTestEnv::listPath(),
                       listRoute(latest, "2024-05-01T00:00:00Z", "update.bin", content,
                                 KZ_serviceProtocol::md5Text(goodChecksum ? content : "other")));
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "update.bin", route(content));

    KZ_GuiFixture gui;
    // Each question box gets this button; Yes or No decides whether the download starts.
    gui.setAnswer(QMessageBox::StandardButton(answer));
    // The progress dialog ends by itself when the download is done.
    gui.setHandler([](QWidget *modal) { return qobject_cast<KZ_progressDialog *>(modal); });
    ServiceWindow window;
    window.setUpdateName(m_updateName);
    window.setCurrentVersion(current);
    // Starts the check directly, as the menu action would.
    window.checkUpdateActionTriggered();
    QVERIFY(gui.waitForBoxes(boxes.size()));
    // Waits a little longer, so a box that arrives after the expected ones still makes the next
    // comparison fail.
    KZ_GuiFixture::settle(100);
    QCOMPARE(texts(gui), boxes);
    // The window must be enabled again once the check is done, whichever row ran.
    QVERIFY(window.isEnabled());

    // Always time first, then the list; the download GET follows only when the row downloads.
    QStringList expected {"GET " + KZ_ServiceTestEnv::timePath(),
                          "POST " + KZ_ServiceTestEnv::listPath()};
    if (downloaded)
        expected.append("GET " + KZ_ServiceTestEnv::downloadPath() + "update.bin");
    QCOMPARE(requests(*m_server), expected);
    // Record 1 is the list POST. Its "n" field is the update name with "_win" appended, and the
    // server checked its token.
    QCOMPARE(m_server->records().at(1).value("n").toString(), m_updateName + "_win");
    QVERIFY(m_server->records().at(1).value("token_ok").toBool());
    QFile file(inAppDir(m_updateName + "_1.5.exe"));
    QCOMPARE(file.exists(), written);
    if (written) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }
}

// Drives the automatic path that starts from the client's time query, with no menu action and no
// question box.
void tst_framework_service::fileListChain()
{
    const QByteArray content("chained program");
    const QString checksum = KZ_serviceProtocol::md5Text(content);
    // Newer than the build time of the framework.
    m_server->setRoute(KZ_ServiceTestEnv::listPath(),
                       listRoute("2.0", "2099-01-01T00:00:00Z", "chain.bin", content, checksum));
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "chain.bin", route(content));
    const QString name = m_listName + "_2.0.exe";

    KZ_GuiFixture gui;
    ServiceWindow window;
    window.setFileListName(m_listName);
    // Differs from the list item's checksum, so the item counts as a different program to fetch.
    window.setProgramChecksum(KZ_serviceProtocol::md5Text("this program"));
    emit window.serviceClient()->doQuertServerTime();
    // The chain crosses the client thread and three requests, hence the long wait.
    QVERIFY(gui.waitForBoxes(1, 15000));
    QCOMPARE(gui.boxes().at(0).text,
             "A new version of the program has been downloaded successfully,\nplease use it(" + name
                 + ")");
    QCOMPARE(requests(*m_server),
             QStringList({"GET " + KZ_ServiceTestEnv::timePath(),
                          "POST " + KZ_ServiceTestEnv::listPath(),
                          "GET " + KZ_ServiceTestEnv::downloadPath() + "chain.bin"}));
    QCOMPARE(m_server->records().at(1).value("n").toString(), m_listName + "_win");
    QVERIFY(m_server->records().at(1).value("token_ok").toBool());
    QFile file(inAppDir(name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    file.close();

    // That file present: nothing is downloaded again.
    m_server->clearRecords();
    emit window.serviceClient()->doQuertServerTime();
    QVERIFY(gui.waitForBoxes(2, 15000));
    QCOMPARE(gui.boxes().at(1).text,
             "A new version of the program already exists in the program directory,\nplease use "
             "it("
                 + name + ")");
    QCOMPARE(requests(*m_server).size(), 2);

    // An item with the program's own checksum does nothing.
    QFile::remove(inAppDir(name));
    m_server->clearRecords();
    // Now the list item's checksum is the program's own, so nothing should follow the list
    // request.
    window.setProgramChecksum(checksum);
    emit window.serviceClient()->doQuertServerTime();
    QTRY_COMPARE(requests(*m_server).size(), 2);
    // Waits, then checks again, so a late download or box would still be caught.
    KZ_GuiFixture::settle(300);
    QCOMPARE(requests(*m_server).size(), 2);
    QCOMPARE(gui.boxes().size(), 2);
    QVERIFY(!QFileInfo::exists(inAppDir(name)));
}

void tst_framework_service::closingStopsClientThreadFirst()
{
    // Created on the heap so that the moment of delete can be observed.
    auto *window = new ServiceWindow;
    QThread *thread = window->clientThread();
    QVERIFY(thread->isRunning());
    QCOMPARE(window->serviceClient()->thread(), thread);
    // Atomics, because the lambdas can run in the client thread while the test thread reads the
    // flags.
    std::atomic<bool> stopped {false};
    std::atomic<bool> releasedAfterStop {false};
    std::atomic<bool> released {false};
    connect(thread, &QThread::finished, [&] { stopped = true; });
    // The client must be destroyed in its own thread and only after that thread has emitted
    // finished.
    connect(window->serviceClient(), &QObject::destroyed, [&] {
        released = true;
        releasedAfterStop = stopped.load() && QThread::currentThread() == thread;
    });
    window->show();
    QVERIFY(window->close());
    delete window;
    QVERIFY(released);
    QVERIFY(releasedAfterStop);
}

int main(int argc, char **argv)
{
    // Set before QApplication is built, so the process sees an English locale, matching the
    // English texts the rows expect.
    qputenv("LC_ALL", "en_US.UTF-8");
    QApplication app(argc, argv);
    tst_framework_service test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_framework_service.moc"
