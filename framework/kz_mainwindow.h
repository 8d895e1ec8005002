#ifndef KZ_MAINWINDOW_H
#define KZ_MAINWINDOW_H

#include "kz_common.h"
#include "kz_drive_tracker.h"
#include "kz_file_list_item.h"

#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

class QAction;
class QActionGroup;
class QCloseEvent;
class QMenu;
class QThread;
class QTranslator;
class KZ_tovuClient;
class kz_device_notifier;

// Framework main window of the application: message and question boxes, the
// language chosen from the system locale with the Chinese translation, the
// (hidden) language and help menus, the per-run private temporary directory,
// device-change notification with drive probing, the link to the firmware
// service (its client in a thread of its own, the file-list chain and the
// online update check), and the start-up hooks that run once the event loop
// runs (initialize, postInitialize, initializeLanguage).
class KZ_MainWindow : public QMainWindow, public kz_common
{
    Q_OBJECT
public:
    explicit KZ_MainWindow(QWidget *parent = nullptr);
    ~KZ_MainWindow() override;

    // Title of the window and of both boxes.
    void setWindowTitle(QString title);

    // Chooses Chinese when the system locale's language is "Chinese", else
    // English; with checkAction the matching menu action is checked.
    void chooseLanguageFromLocale(bool checkAction);

    // Finds the help package appended to the executable image, checks it,
    // and writes its files into the temporary directory. 0 when unpacked;
    // otherwise nothing is written and the result is a kz_package_trailer
    // failure, -6 for a package that does not decompress,
    // kz_result::NoTemporaryDirectory without a temporary directory, or
    // unpackage's result (also kept as the window's error code). An item
    // whose name would leave the temporary directory, or names no file, is
    // skipped.
    int extractAppendedPackage(QByteArray qbaImage);

    // Appends the letter of every set bit among the low 26 bits, from 'A'.
    static int driveLettersFromMask(quint32 u32Mask, QStringList &letters);

    // Device texts "%1:%2" reported as arrived and not yet as removed.
    const QStringList &knownDevices() const { return m_drives.knownDevices(); }
    // Reports every USB volume present again, as the scan at start does, on
    // a later turn of the event loop; a device text already known is not
    // added to knownDevices() a second time.
    void rescanUsbStorageDevices();
    bool isDeviceChangeEnabled() const { return m_bDeviceChangeEnabled; }
    // Milliseconds since the epoch of the framework's compile date and time.
    qint64 buildTime() const { return m_i64BuildTime; }
    // Per-run private temporary directory (with a trailing '/'), or empty when
    // it could not be created.
    const QString &tempDirPath() const { return m_qsTempDir; }

    QMenu *languageMenu() const { return m_languageMenu; }
    QMenu *helpMenu() const { return m_helpMenu; }
    QAction *chineseAction() const { return m_chineseAction; }
    QAction *englishAction() const { return m_englishAction; }
    // The document action; null when the help folder gave the help entries.
    QAction *documentAction() const { return m_documentAction; }
    QAction *checkUpdateAction() const { return m_checkUpdateAction; }
    QAction *aboutAction() const { return m_aboutAction; }
    QMessageBox *messageBox() const { return m_messageBox; }
    QMessageBox *questionBox() const { return m_questionBox; }
    kz_device_notifier *deviceNotifier() const { return m_notifier; }
    int installedTranslatorCount() const { return m_translators.size(); }
    // The service client and the client thread it lives in.
    KZ_tovuClient *serviceClient() const { return m_serviceClient; }
    QThread *clientThread() const { return m_clientThread; }

signals:
    void showMessageBox(QString qsMessage);
    void notifyExistingUsbStorageDevice();
    void deviceChangedSignal();
    void questionBoxExec();
    void msgBoxExec();

public slots:
    void msgBoxExecSlot();
    void aboutActionTriggered();
    void helpActionTriggered();
    void helpActionTriggered(QString qsHelpFile);
    void showMessageBoxSlot(QString qsMessage);
    int showQuestionMessageBox(QString qsMessage);
    void enableWindowsEvent(bool bEnabled);
    void enableWindowsEvent();

    // Virtual slots, overridable by the application.
    // File-list chain: a server time asks for the file list of the
    // file-list name, a file list may start the download of its newest item,
    // a finished download is written to "<name>_<version>.exe".
    virtual void serverTimeReply(int i32Error, QString qsErrorMessage);
    virtual void fileListReply(int i32Error, QString qsErrorMessage);
    virtual void handleFileDownloadDone(int i32Error, KZ_FILE_LIST_ITEM item);
    // Online update check of the update name (nothing without one).
    virtual void checkUpdateActionTriggered();
    virtual void chineseActionTriggered();
    virtual void englishActionTriggered();
    virtual void deviceChangedSlot(); // device tree changed: empty here

public:
    // Runs the question box as showQuestionMessageBox does, with the buttons
    // accept and keep (each with its text) in place of Yes and No; keep is the
    // default and the Escape button. Yes and No come back afterwards. Returns
    // the button pressed, or 0 when the box was ended otherwise (by the next
    // message) or is gone.
    int showChoiceMessageBox(QString qsMessage, QMessageBox::StandardButton accept,
                             QString qsAcceptText, QMessageBox::StandardButton keep,
                             QString qsKeepText);

    virtual void retranslateMenus();
    // Hooks for the application; empty here unless noted.
    // A USB volume arrived ("%1:%2": drive letter, identification text).
    virtual void usbStorageArrival(QString device);
    // A known USB volume went away.
    virtual void usbStorageRemove(QString device);
    // Start-up hooks, called once in this order when the event loop first runs.
    virtual void initialize();
    virtual void postInitialize();
    virtual void initializeLanguage(); // chooseLanguageFromLocale(true)
    // The help document opened by the document action; empty here.
    virtual QString helpDocumentName();
    // About box: the window title and the source revision.
    virtual QStringList versionList();
    // About box: "%1 - %2" of the compile date and time.
    virtual QString buildTimeText();

protected:
    void closeEvent(QCloseEvent *event) override;

    // Widget that gets the focus after a box was closed (none by default).
    QPointer<QWidget> m_focusWidget;

    // The program's own checksum text and its names on the service; all
    // empty unless the application sets them.
    void setProgramChecksum(const QString &qsChecksum) { m_qsProgramChecksum = qsChecksum; }
    void setFileListName(const QString &qsName) { m_qsFileListName = qsName; }
    void setUpdateName(const QString &qsName) { m_qsUpdateName = qsName; }
    void setCurrentVersion(const QString &qsVersion) { m_qsCurrentVersion = qsVersion; }

private slots:
    void _notifyExistingUsbStorageDevice();
    void startUp();
    void volumeArrival(quint32 u32UnitMask);
    void volumeRemoval(quint32 u32UnitMask);
    void deviceTreeChanged();

private:
    void closeBoxes();
    void removeTranslators();
    // One help entry per file of folder, a submenu per subfolder.
    void addHelpEntries(QMenu *menu, const QString &folder);
    // again: a rescan, which keeps a device text known only once.
    void probeDrive(QChar letter, bool again = false);
    // probeDrive for every letter.
    void probeAllDrives(bool again);
    void setUpServiceLink();
    void stopServiceLink();
    // "<file-list name>_<version>.exe", or false (reported) for a version
    // text that is no safe file name.
    bool downloadFileName(const QString &prefix, const QString &version, QString *name);

    kz_drive_tracker m_drives;
    bool m_bDeviceChangeEnabled = false;
    QList<QTranslator *> m_translators;
    QStringList m_translationFiles;
    QMenu *m_languageMenu = nullptr;
    QActionGroup *m_languageGroup = nullptr;
    QAction *m_chineseAction = nullptr;
    QAction *m_englishAction = nullptr;
    QMenu *m_helpMenu = nullptr;
    QAction *m_documentAction = nullptr;
    QAction *m_checkUpdateAction = nullptr;
    QAction *m_aboutAction = nullptr;
    QPointer<QMessageBox> m_questionBox;
    QPointer<QMessageBox> m_messageBox;
    QStringList m_pendingMessages;
    bool m_bMessageRunning = false;
    qint64 m_i64BuildTime = 0;
    QString m_qsTempDir;
    kz_device_notifier *m_notifier = nullptr;
    KZ_tovuClient *m_serviceClient = nullptr; // lives in m_clientThread
    QThread *m_clientThread = nullptr;
    QString m_qsProgramChecksum;
    QString m_qsFileListName;
    QString m_qsUpdateName;
    QString m_qsCurrentVersion;
};

#endif // KZ_MAINWINDOW_H
