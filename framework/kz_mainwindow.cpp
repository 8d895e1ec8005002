/*
 * Base main window that makes a per-process temporary directory, unpacks help documents appended
 * to the executable into it, and builds Language and Help menus whose texts follow the installed
 * translators. Queued connections to itself defer message boxes, device handling and the start-up
 * hooks to the event loop, so overrides of initialize, postInitialize and the usbStorage hooks run
 * only after construction. A service client runs in its own thread: a server time reply leads to a
 * file list query, and the list's first entry is downloaded when its checksum differs from the
 * program's and it is newer than the build. The shared question and message boxes are deleted on
 * close and are checked for null before most uses.
 */
#include "kz_mainwindow.h"

#include "kz_about.h"
#include "kz_device_notifier.h"
#include "kz_dialog.h"
#include "kz_drive_tracker.h"
#include "kz_help_package.h"
#include "kz_helpaction.h"
#include "kz_private_dir.h"
#include "kz_progressdialog.h"
#include "kz_result.h"
#include "kz_serviceprotocol.h"
#include "kz_servicesettings.h"
#include "kz_string.h"
#include "kz_tovuclient.h"
#include "kz_tovuclientex.h"
#include "kz_util.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QTranslator>
#include <QtConcurrent>

namespace {
// The first entry of m_translationFiles; installed after Qt's own translation whenever Chinese is
// chosen.
const char *const kTranslationFile = ":/qm/framework_chinese.qm";
// Source revision shown in the about box.
const char *const kSourceRevision = "4b1d6e0c9a7f3528e1c0d94a6b7e2f5031c8a9d7";

// The framework's compile date ("MMM dd yyyy"; the compiler writes a day
// below 10 with a leading space) and time, as local time.
qint64 compileTimeMs()
{
    QString date = QString::fromLatin1(__DATE__);
    // Index 4 is the day's first character, since "MMM " fills 0..3; a leading space there becomes
    // '0' so the two-digit "dd" pattern matches.
    if (date.size() > 4 && date.at(4) == QLatin1Char(' '))
        date[4] = QLatin1Char('0');
    // English month names parse whatever the system locale is.
    const QLocale english(QLocale::English);
    const QDate d = english.toDate(date, QStringLiteral("MMM dd yyyy"));
    const QTime t = QTime::fromString(QString::fromLatin1(__TIME__), QStringLiteral("hh:mm:ss"));
    // Stored in m_i64BuildTime; fileListReply skips server files whose time is not later than
    // this.
    return QDateTime(d, t, Qt::LocalTime).toMSecsSinceEpoch();
}

// Draws from kz_util's generator, which the constructor seeds before the temporary directory is
// named.
quint32 nextRandom()
{
    return static_cast<quint32>(kz_util::rand());
}
} // namespace

KZ_MainWindow::KZ_MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_questionBox(new QMessageBox(this))
    , m_messageBox(new QMessageBox(this))
    , m_notifier(new kz_device_notifier(this))
{
    m_i64BuildTime = compileTimeMs();
    QFont windowFont = font();
    windowFont.setPixelSize(12);
    setFont(windowFont);
    // Seeding must come before createUnique below, which calls nextRandom for the directory name;
    // only the low 32 bits of the milliseconds are used.
    kz_util::srand(static_cast<quint32>(QDateTime::currentMSecsSinceEpoch() & 0xFFFFFFFFu));
    // "<temp>/<pid>_<random>/", created exclusively and private to the user.
    m_qsTempDir = kz_private_dir::createUnique(
        QDir::tempPath(), QString::number(QCoreApplication::applicationPid()), nextRandom);
    // The dialog helper writes temporary documents here; the destructor clears it only if it still
    // names this window's directory.
    kz_dialog::setTempDocumentDir(m_qsTempDir);
    // Help documents appended to the running executable.
    extractAppendedPackage(m_file.readFile(QCoreApplication::applicationFilePath()));

    // Language menu.
    m_languageMenu = new QMenu(this);
    m_languageGroup = new QActionGroup(this);
    // Exclusive, so checking one language unchecks the other.
    m_languageGroup->setExclusive(true);
    // "中文(&Z)"
    m_chineseAction = new QAction(KZ_STRING::gb2312Text("\xD6\xD0\xCE\xC4(&Z)"), this);
    m_englishAction = new QAction(QStringLiteral("English(&E)"), this);
    for (QAction *action : {m_chineseAction, m_englishAction}) {
        action->setCheckable(true);
        m_languageGroup->addAction(action);
        m_languageMenu->addAction(action);
    }

    // Help menu: the entries of the help folder that the appended package
    // left in the temporary directory, or else the document action.
    m_helpMenu = new QMenu(this);
    // The temporary directory ends with a separator, so this yields "<temp>/<pid>_<random>/help".
    const QString helpFolder
        = m_qsTempDir.isEmpty() ? QString() : m_qsTempDir + QLatin1String("help");
    // Without a temporary directory or a help folder, one Document action falls back to
    // helpDocumentName.
    if (!helpFolder.isEmpty() && QFileInfo(helpFolder).isDir()) {
        addHelpEntries(m_helpMenu, helpFolder);
    } else {
        m_documentAction = new QAction(this);
        m_helpMenu->addAction(m_documentAction);
    }
    m_checkUpdateAction = new QAction(this);
    m_helpMenu->addAction(m_checkUpdateAction);
    m_aboutAction = new QAction(this);
    m_helpMenu->addAction(m_aboutAction);
    menuBar()->addMenu(m_languageMenu);
    menuBar()->addMenu(m_helpMenu);
    setCentralWidget(new QWidget(this));

    // Queued, so each slot runs from the event loop after the menu's own handling of the trigger
    // has returned.
    connect(m_chineseAction, SIGNAL(triggered()), this, SLOT(chineseActionTriggered()),
            Qt::QueuedConnection);
    connect(m_englishAction, SIGNAL(triggered()), this, SLOT(englishActionTriggered()),
            Qt::QueuedConnection);
    connect(m_aboutAction, SIGNAL(triggered()), this, SLOT(aboutActionTriggered()),
            Qt::QueuedConnection);
    if (m_documentAction)
        connect(m_documentAction, SIGNAL(triggered()), this, SLOT(helpActionTriggered()),
                Qt::QueuedConnection);
    connect(m_checkUpdateAction, SIGNAL(triggered()), this, SLOT(checkUpdateActionTriggered()),
            Qt::QueuedConnection);
    // Emitting showMessageBox returns at once; the box is shown later by showMessageBoxSlot.
    connect(this, SIGNAL(showMessageBox(QString)), this, SLOT(showMessageBoxSlot(QString)),
            Qt::QueuedConnection);
    connect(this, SIGNAL(notifyExistingUsbStorageDevice()), this,
            SLOT(_notifyExistingUsbStorageDevice()), Qt::QueuedConnection);
    connect(this, SIGNAL(deviceChangedSignal()), this, SLOT(deviceChangedSlot()),
            Qt::QueuedConnection);
    // The question box is run straight from the event loop, with no text or button setup.
    connect(this, SIGNAL(questionBoxExec()), m_questionBox, SLOT(exec()), Qt::QueuedConnection);
    connect(this, SIGNAL(msgBoxExec()), this, SLOT(msgBoxExecSlot()), Qt::QueuedConnection);
    connect(m_notifier, SIGNAL(volumeArrival(quint32)), this, SLOT(volumeArrival(quint32)));
    connect(m_notifier, SIGNAL(volumeRemoval(quint32)), this, SLOT(volumeRemoval(quint32)));
    connect(m_notifier, SIGNAL(deviceTreeChanged()), this, SLOT(deviceTreeChanged()));

    // Default buttons; showChoiceMessageBox changes the question box's buttons and restores Yes
    // and No afterwards.
    m_questionBox->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    m_messageBox->setStandardButtons(QMessageBox::Ok);

    setUpServiceLink();

    m_translationFiles.append(QString::fromLatin1(kTranslationFile));
    // Gives the menus their texts now; startUp repeats the choice through initializeLanguage once
    // initialize and postInitialize have run.
    chooseLanguageFromLocale(true);
    // Hidden here; even when shown, checkUpdateActionTriggered refuses while m_qsUpdateName is
    // empty.
    m_checkUpdateAction->setVisible(false);

    // Start-up hooks, once the application's constructor is done and the
    // event loop runs.
    QMetaObject::invokeMethod(this, "startUp", Qt::QueuedConnection);
}

// Teardown order: stop device notifications, release the shared temporary-document setting and the
// directory, then stop the client thread and drop the translators.
KZ_MainWindow::~KZ_MainWindow()
{
    if (m_bDeviceChangeEnabled)
        enableWindowsEvent(false);
    // Only reset when it still points at this window's directory, so a setting made elsewhere is
    // kept.
    if (kz_dialog::tempDocumentDir() == m_qsTempDir)
        kz_dialog::setTempDocumentDir(QString());
    if (!m_qsTempDir.isEmpty())
        kz_private_dir::remove(m_qsTempDir);
    stopServiceLink();
    removeTranslators();
}

void KZ_MainWindow::setUpServiceLink()
{
    // Created without a parent, as moveToWorkerThread needs, and so the window does not own it.
    m_serviceClient = new KZ_tovuClient;
    m_clientThread = new QThread(this);
    m_serviceClient->moveToWorkerThread(m_clientThread);
    // The client lives in another thread, so these replies arrive queued and the handlers run in
    // the GUI thread.
    connect(m_serviceClient, &KZ_tovuClient::serverTimeReply, this,
            &KZ_MainWindow::serverTimeReply);
    connect(m_serviceClient, &KZ_tovuClient::fileDownloadDone, this,
            &KZ_MainWindow::handleFileDownloadDone);
    connect(m_serviceClient, qOverload<int, QString>(&KZ_tovuClient::fileListReply), this,
            &KZ_MainWindow::fileListReply);
    // The client goes in its own thread, once that thread's loop has stopped.
    connect(m_clientThread, &QThread::finished, m_serviceClient, &QObject::deleteLater,
            Qt::DirectConnection);
    m_clientThread->start();
}

// quit and wait end the thread's loop, whose finished signal schedules the client's deletion; the
// pointer is dropped because deleteLater owns the object now.
void KZ_MainWindow::stopServiceLink()
{
    m_clientThread->quit();
    m_clientThread->wait();
    m_serviceClient = nullptr;
}

// Hook order: subclass initialize, then postInitialize, then the language choice.
void KZ_MainWindow::startUp()
{
    initialize();
    postInitialize();
    initializeLanguage();
}

// Hides QMainWindow::setWindowTitle so that both shared boxes take the same title.
void KZ_MainWindow::setWindowTitle(QString title)
{
    QMainWindow::setWindowTitle(title);
    if (m_questionBox)
        m_questionBox->setWindowTitle(windowTitle());
    if (m_messageBox)
        m_messageBox->setWindowTitle(windowTitle());
}

// Compares the language's English name, so any Chinese system locale picks Chinese; checkAction
// also sets the matching radio action.
void KZ_MainWindow::chooseLanguageFromLocale(bool checkAction)
{
    if (QLocale::languageToString(QLocale::system().language()) == QLatin1String("Chinese")) {
        if (checkAction)
            m_chineseAction->setChecked(true);
        chineseActionTriggered();
    } else {
        if (checkAction)
            m_englishAction->setChecked(true);
        englishActionTriggered();
    }
}

// Each translator is removed from the application before it is deleted, and the list is emptied so
// a later call does nothing.
void KZ_MainWindow::removeTranslators()
{
    for (QTranslator *translator : qAsConst(m_translators)) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    m_translators.clear();
}

void KZ_MainWindow::chineseActionTriggered()
{
    // Switching drops the previous translators first, so they never stack.
    removeTranslators();
    // Qt's own texts (file dialog, standard buttons) from the system's Qt
    // translations, then the framework's.
    QStringList files(QLibraryInfo::location(QLibraryInfo::TranslationsPath)
                      + QStringLiteral("/qtbase_zh_CN.qm"));
    files += m_translationFiles;
    // Every file gets its own translator, owned by m_translators until removeTranslators.
    for (const QString &fileName : qAsConst(files)) {
        auto *translator = new QTranslator;
        translator->load(fileName); // a file that does not load leaves English
        QCoreApplication::installTranslator(translator);
        m_translators.append(translator);
    }
    retranslateMenus();
}

void KZ_MainWindow::englishActionTriggered()
{
    removeTranslators();
    retranslateMenus();
}

// tr looks the texts up through the translators installed at the time of the call, so this runs
// after each language change.
void KZ_MainWindow::retranslateMenus()
{
    m_languageMenu->setTitle(tr("Language(&L)"));
    m_helpMenu->setTitle(tr("Help(&H)"));
    m_aboutAction->setText(tr("About(&A)"));
    m_checkUpdateAction->setText(tr("Check For Update(&U)"));
    if (m_documentAction)
        m_documentAction->setText(tr("Document(&H)"));
}

// The name is joined onto the program directory, so a version that versionFileName refuses names
// no file; the user sees an error and false comes back.
bool KZ_MainWindow::downloadFileName(const QString &prefix, const QString &version, QString *name)
{
    if (KZ_serviceProtocol::versionFileName(prefix, version, name))
        return true;
    emit showMessageBox(tr("ERROR: Invalid version \"%1\" on server.").arg(version));
    return false;
}

// Only acts when m_qsFileListName is set; the list asked for is that name with "_win" appended,
// queued into the client's thread.
void KZ_MainWindow::serverTimeReply(int i32Error, QString qsErrorMessage)
{
    Q_UNUSED(qsErrorMessage)
    if (i32Error != 0 || m_qsFileListName.isEmpty())
        return;
    QMetaObject::invokeMethod(m_serviceClient, "queryServerFileList", Qt::QueuedConnection,
                              Q_ARG(QString, KZ_serviceSettings::customerId()),
                              Q_ARG(QString, m_qsFileListName + QStringLiteral("_win")));
}

// Only the list's first item counts; it is skipped when its checksum equals m_qsProgramChecksum or
// its time is not later than the build time.
void KZ_MainWindow::fileListReply(int i32Error, QString qsErrorMessage)
{
    Q_UNUSED(qsErrorMessage)
    if (i32Error != 0)
        return;
    const QList<KZ_FILE_LIST_ITEM> list = m_serviceClient->getFileList();
    if (list.isEmpty())
        return;
    const KZ_FILE_LIST_ITEM &item = list.first();
    if (item.qsChecksum == m_qsProgramChecksum || item.i64Uptime <= m_i64BuildTime)
        return;
    QString name;
    if (!downloadFileName(m_qsFileListName, item.qsVersion, &name))
        return;
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
    // A copy with a matching checksum already in the program directory is reported instead of
    // downloaded again; a copy that does not match is downloaded over.
    if (QFileInfo::exists(path)) {
        const QByteArray present = m_file.readFile(path);
        if (m_file.getErrorCode() == 0
            && KZ_serviceProtocol::checksumMatches(present, item.qsChecksum)) {
            emit showMessageBox(tr("A new version of the program already exists in the program "
                                   "directory,\nplease use it(%1)")
                                    .arg(name));
            return;
        }
    }
    QMetaObject::invokeMethod(m_serviceClient, "getFirmwareFromServer", Qt::QueuedConnection,
                              Q_ARG(KZ_FILE_LIST_ITEM, item));
}

// Writes the downloaded data under the name derived from its version and records the result as the
// window's error.
void KZ_MainWindow::handleFileDownloadDone(int i32Error, KZ_FILE_LIST_ITEM item)
{
    QString name;
    if (i32Error != 0 || !downloadFileName(m_qsFileListName, item.qsVersion, &name))
        return;
    const int result = m_file.writeFile(item.qbaData, name, true);
    setError(result, result == 0 ? QString() : m_file.getErrorMessage());
    if (result == 0) {
        emit showMessageBox(
            tr("A new version of the program has been downloaded successfully,\nplease use it(%1)")
                .arg(name));
    }
}

// Synchronous check: ask the server for the latest version, check its file name and the local
// state, ask the user, download with a progress dialog, verify the checksum, then save.
void KZ_MainWindow::checkUpdateActionTriggered()
{
    if (m_qsUpdateName.isEmpty()) {
        emit showMessageBox(tr("ERROR: Online check for update is not supported."));
        return;
    }
    KZ_tovuClientEx client;
    if (client.queryLatestVersion(m_qsUpdateName, KZ_serviceSettings::customerId(), true) != 0) {
        emit showMessageBox(client.getErrorMessage());
        return;
    }
    const QString latest = client.getLatestVersion();
    if (latest.isEmpty()) {
        emit showMessageBox(tr("ERROR: No version available on server."));
        return;
    }
    // A version text that cannot name a file is refused before anything else.
    QString name;
    if (!downloadFileName(m_qsUpdateName, latest, &name))
        return;
    // A compareVersion result of 0 means the current and latest versions are equal.
    if (kz_util::compareVersion(m_qsCurrentVersion, latest) == 0) {
        emit showMessageBox(tr("The current version is already the latest version."));
        return;
    }
    // An existing file of that name stops here, so the download never overwrites it.
    if (QFileInfo::exists(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name)) {
        emit showMessageBox(tr("The latest version \"%1\" already exists.").arg(name));
        return;
    }
    if (showQuestionMessageBox(
            tr("The latest version on the server is %1, download it?").arg(latest))
        != QMessageBox::Yes)
        return;

    const KZ_FILE_LIST_ITEM item = client.getLatestItem();
    KZ_progressDialog dialog(this);
    dialog.setWindowTitle(windowTitle());
    // Connected before the task starts, so that no report is lost.
    connect(&client, &KZ_tovuClientEx::downloadProgress, &dialog,
            qOverload<uint>(&KZ_progressDialog::setProgress), Qt::QueuedConnection);
    connect(&client, &KZ_tovuClientEx::downloadFinished, &dialog,
            &KZ_progressDialog::downloadFinished, Qt::QueuedConnection);
    // The task captures the stack client by reference; the dialog runs until downloadFinished, and
    // waitForFinished below makes sure the task is done before the client goes out of scope.
    QFuture<int> task = QtConcurrent::run(QThreadPool::globalInstance(),
                                          [&client, item] { return client.download(item); });
    // The window is disabled while the progress dialog's own loop runs, so no other action starts
    // meanwhile.
    setEnabled(false);
    dialog.exec();
    setEnabled(true);
    task.waitForFinished();
    if (task.result() != 0) {
        emit showMessageBox(client.getErrorMessage());
        return;
    }
    const QByteArray data = client.getDownloadData();
    const QString md5 = KZ_serviceProtocol::md5Text(data);
    // A mismatch shows both the expected and the computed MD5 text and saves nothing.
    if (!KZ_serviceProtocol::checksumMatches(data, item.qsChecksum)) {
        emit showMessageBox(
            tr("ERROR: The MD5 value of the downloaded data is incorrect. Please try again.")
            + QLatin1Char('\n') + tr("MD5 of data on server  = %1").arg(item.qsChecksum)
            + QLatin1Char('\n') + tr("MD5 of downloaded data = %1").arg(md5));
        return;
    }
    if (m_file.writeFile(data, name, true) != 0) {
        emit showMessageBox(m_file.getErrorMessage());
        return;
    }
    emit showMessageBox(tr("New version downloaded successfully, saved as \"%1\"").arg(name));
}

// done(0) ends any exec running on either box, so a new box replaces the one on screen and a
// pending question returns 0.
void KZ_MainWindow::closeBoxes()
{
    if (m_questionBox)
        m_questionBox->done(0);
    if (m_messageBox)
        m_messageBox->done(0);
}

// Closing the message box on screen lets the loop in msgBoxExecSlot go on to the next message.
void KZ_MainWindow::showMessageBoxSlot(QString qsMessage)
{
    closeBoxes();
    if (!m_messageBox)
        return; // the window was closed
    // Each message waits for its own turn, so that messages arriving in one
    // turn of the event loop are each shown once, in order.
    m_pendingMessages.append(qsMessage);
    emit msgBoxExec();
}

// exec runs a nested event loop, so this slot can be entered again while a box is open. Example: A
// is on screen when B arrives; showMessageBoxSlot closes A and queues B, the nested call returns
// at the guard, and this loop then shows B.
void KZ_MainWindow::msgBoxExecSlot()
{
    if (m_bMessageRunning)
        return; // the loop below shows it once the box on screen is closed
    m_bMessageRunning = true;
    while (m_messageBox && !m_pendingMessages.isEmpty()) {
        const QString message = m_pendingMessages.takeFirst();
        m_messageBox->setText(message);
        // The icon is chosen from the message text with the translated ERROR and WARNING words.
        m_messageBox->setIcon(kz_dialog::messageIcon(message, tr("ERROR"), tr("WARNING")));
        m_messageBox->exec();
        if (m_focusWidget)
            m_focusWidget->setFocus();
    }
    m_bMessageRunning = false;
}

// Modal; returns NoButton when the box has already been deleted, or the exec result otherwise, 0
// if closeBoxes ended it.
int KZ_MainWindow::showQuestionMessageBox(QString qsMessage)
{
    closeBoxes();
    if (!m_questionBox)
        return QMessageBox::NoButton;
    m_questionBox->setIcon(QMessageBox::Question);
    m_questionBox->setText(qsMessage);
    const int button = m_questionBox->exec();
    if (m_focusWidget)
        m_focusWidget->setFocus();
    return button;
}

// Two-button question with custom texts; the keep button is both default and escape, so Enter or
// Esc keep the current state.
int KZ_MainWindow::showChoiceMessageBox(QString qsMessage, QMessageBox::StandardButton accept,
                                        QString qsAcceptText, QMessageBox::StandardButton keep,
                                        QString qsKeepText)
{
    closeBoxes();
    // A local guard, since closeEvent can delete the box while exec runs; the restore step below
    // is skipped in that case.
    QPointer<QMessageBox> box = m_questionBox;
    if (!box)
        return QMessageBox::NoButton;
    box->setStandardButtons(accept | keep);
    if (QAbstractButton *acceptButton = box->button(accept))
        acceptButton->setText(qsAcceptText);
    if (QAbstractButton *keepButton = box->button(keep)) {
        keepButton->setText(qsKeepText);
        box->setDefaultButton(qobject_cast<QPushButton *>(keepButton));
        box->setEscapeButton(keepButton);
    }
    box->setIcon(QMessageBox::Question);
    box->setText(qsMessage);
    const int button = box->exec();
    if (box) {
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->setDefaultButton(static_cast<QPushButton *>(nullptr));
        box->setEscapeButton(static_cast<QAbstractButton *>(nullptr));
    }
    if (m_focusWidget)
        m_focusWidget->setFocus();
    // Anything other than the two offered buttons, such as 0 from closeBoxes, becomes NoButton.
    return button == accept || button == keep ? button : int(QMessageBox::NoButton);
}

void KZ_MainWindow::aboutActionTriggered()
{
    KZ_ABOUT::about(this, windowTitle(), versionList(), buildTimeText());
}

void KZ_MainWindow::helpActionTriggered()
{
    const QString document = helpDocumentName();
    const QByteArray data = document.isEmpty() ? QByteArray() : m_file.readFile(document);
    if (!data.isEmpty()) {
        kz_dialog::openTempDocument(QCoreApplication::applicationName() + QLatin1Char('_')
                                        + QFileInfo(document).fileName(),
                                    data);
        return;
    }
    QMessageBox::information(this, windowTitle(),
                             tr("No help document, please contact MORVA if you need help."),
                             QMessageBox::Ok);
}

// Opens a help-folder file from the menu with the desktop's associated program.
void KZ_MainWindow::helpActionTriggered(QString qsHelpFile)
{
    kz_dialog::openWithDesktop(qsHelpFile);
}

// Returns NoTemporaryDirectory without a temporary directory, otherwise the package reader's
// result, or 0 once the items have been processed.
int KZ_MainWindow::extractAppendedPackage(QByteArray qbaImage)
{
    if (m_qsTempDir.isEmpty())
        return kz_result::NoTemporaryDirectory;
    QVector<FileItem> items;
    const int result = kz_help_package::unpack(qbaImage, &items);
    // The package reader's own result is the window's error code.
    if (result == kz_help_package::Unpacked || result == kz_help_package::Unreadable)
        setErrorCode(result);
    // Any other reader result leaves the directory as it was and skips the writing.
    if (result != kz_help_package::Unpacked)
        return result;
    for (const FileItem &item : qAsConst(items)) {
        const QString path = kz_help_package::itemPath(m_qsTempDir, item.name);
        // An item for which itemPath yields no path is skipped.
        if (path.isEmpty())
            continue;
        // A file that cannot be written whole is skipped (the file object
        // keeps its error): what was written of it goes, and so do the
        // folders made for it alone, so that no empty entry is offered.
        const QDir root(m_qsTempDir);
        QString folder = root.relativeFilePath(QFileInfo(path).absolutePath());
        root.mkpath(folder);
        if (m_file.writeFile(item.data, path, false) != 0) {
            QFile::remove(path);
            // Empty folders up to (not including) the directory itself.
            while (folder != QLatin1String(".") && !folder.isEmpty() && root.rmdir(folder))
                folder = QFileInfo(folder).path();
        }
    }
    return 0;
}

// Recursive: folders become submenus and files become help actions titled with their base name
// (the text before the first dot), ordered by name without regard to case, hidden entries
// included.
void KZ_MainWindow::addHelpEntries(QMenu *menu, const QString &folder)
{
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                                     QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            addHelpEntries(menu->addMenu(entry.fileName()), entry.absoluteFilePath());
        } else {
            auto *action = new KZ_HelpAction(entry.absoluteFilePath(), entry.baseName(), menu);
            connect(action, SIGNAL(triggered(QString)), this, SLOT(helpActionTriggered(QString)));
            menu->addAction(action);
        }
    }
}

// Queued messages are dropped, and each box pointer is set to null before its box is deleted, so
// later checks see no box.
void KZ_MainWindow::closeEvent(QCloseEvent *event)
{
    m_pendingMessages.clear();
    for (QPointer<QMessageBox> *box : {&m_questionBox, &m_messageBox}) {
        if (QMessageBox *b = box->data()) {
            *box = nullptr;
            b->setParent(nullptr);
            // Safe even while the box runs its own loop: exec() notices it.
            delete b;
        }
    }
    // Done here, so translators are not left installed while the window is closing.
    removeTranslators();
    QMainWindow::closeEvent(event);
}

// Does nothing when the state is unchanged; otherwise turns the notifier on or off to match.
void KZ_MainWindow::enableWindowsEvent(bool bEnabled)
{
    if (bEnabled == m_bDeviceChangeEnabled)
        return;
    m_bDeviceChangeEnabled = bEnabled;
    m_notifier->setEnabled(bEnabled);
}

void KZ_MainWindow::enableWindowsEvent()
{
    enableWindowsEvent(true);
}

// Bit 0 is A and bit 25 is Z; for example 0x14 sets bits 2 and 4, giving "C" and "E". Letters are
// appended to what the list already holds, and the result is always 0.
int KZ_MainWindow::driveLettersFromMask(quint32 u32Mask, QStringList &letters)
{
    for (int bit = 0; bit < 26; ++bit) {
        if (u32Mask & (1u << bit))
            letters.append(QString(QChar('A' + bit)));
    }
    return 0;
}

// The tracker decides whether this drive is reported; with again set only drives it already knows
// come back. An empty name means nothing to report.
void KZ_MainWindow::probeDrive(QChar letter, bool again)
{
    // Identified without opening the drive: the GUI thread opens no device,
    // and a drive the user may not open still shows, so that the download
    // can say what access is missing.
    const QString device
        = m_drives.arrival(letter, again ? kz_drive_tracker::OnceKnown : kz_drive_tracker::Always);
    if (!device.isEmpty())
        usbStorageArrival(device);
}

void KZ_MainWindow::probeAllDrives(bool again)
{
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        probeDrive(QChar(letter), again);
}

// The first scan, with again unset, so every drive the tracker identifies is reported.
void KZ_MainWindow::_notifyExistingUsbStorageDevice()
{
    probeAllDrives(false);
}

// Queued, so the rescan runs after the caller returns, with again set.
void KZ_MainWindow::rescanUsbStorageDevices()
{
    QMetaObject::invokeMethod(
        this, [this] { probeAllDrives(true); }, Qt::QueuedConnection);
}

// Masks arriving while notifications are off are ignored.
void KZ_MainWindow::volumeArrival(quint32 u32UnitMask)
{
    if (!m_bDeviceChangeEnabled)
        return;
    QStringList letters;
    driveLettersFromMask(u32UnitMask, letters);
    for (const QString &letter : qAsConst(letters))
        probeDrive(letter.at(0));
}

void KZ_MainWindow::volumeRemoval(quint32 u32UnitMask)
{
    if (!m_bDeviceChangeEnabled)
        return;
    QStringList letters;
    driveLettersFromMask(u32UnitMask, letters);
    // All removed letters go to the tracker as one string, such as "CE"; each device it returns is
    // reported.
    for (const QString &device : m_drives.removal(letters.join(QString())))
        usbStorageRemove(device);
}

// Forwarded through a queued signal, so deviceChangedSlot runs later from the event loop.
void KZ_MainWindow::deviceTreeChanged()
{
    if (m_bDeviceChangeEnabled)
        emit deviceChangedSignal();
}

// Hook for subclasses; the base class ignores the device.
void KZ_MainWindow::usbStorageArrival(QString device)
{
    Q_UNUSED(device)
}

void KZ_MainWindow::usbStorageRemove(QString device)
{
    Q_UNUSED(device)
}

void KZ_MainWindow::deviceChangedSlot() { }

// Empty hooks that startUp calls in order; subclasses override them.
void KZ_MainWindow::initialize() { }

void KZ_MainWindow::postInitialize() { }

void KZ_MainWindow::initializeLanguage()
{
    chooseLanguageFromLocale(true);
}

// No document by default, so the Document action shows the information box.
QString KZ_MainWindow::helpDocumentName()
{
    return QString();
}

// The window title first, then the source revision.
QStringList KZ_MainWindow::versionList()
{
    return {windowTitle(), QString::fromLatin1(kSourceRevision)};
}

// The compiler's own date and time text, unlike compileTimeMs, which parses them.
QString KZ_MainWindow::buildTimeText()
{
    return QStringLiteral("%1 - %2").arg(QString::fromLatin1(__DATE__),
                                         QString::fromLatin1(__TIME__));
}
