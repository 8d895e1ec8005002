#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "kz_channelcombo.h"
#include "kz_download_session.h"
#include "kz_mainwindow.h"
#include "kz_serial_ports.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QCheckBox;
class QCloseEvent;
class kz_quit_signals;
class QLabel;
class QLineEdit;
class QPushButton;
class KZ_PROGRESS_BAR;
class kz_file_edit;

// The operator's window: channel (USB or one of the serial ports), baud rate,
// device status, auto download and auto reset, the file chooser, the Download
// button and the progress bar. A view on its download session
// (kz_download_session.h), which owns the controllers and their threads and
// makes every decision of a download; the window shows what it reports.
class MainWindow : public KZ_MainWindow
{
    Q_OBJECT
public:
    enum Channel { NoChannel, UsbChannel, SerialChannel };

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Framework hooks.
    void usbStorageArrival(QString device) override;
    void usbStorageRemove(QString device) override;
    void initialize() override;

    // "%1(%2)" of a port's name and description: its channel entry.
    static QString portItemText(const kz_serial_ports::Port &port);
    // File names of the loader images in member order: per chip type of the
    // chip catalogue its USB loader, then its serial loader.
    static QStringList loaderFileNames();
    // Least width of a message box with this title: the title in a bold
    // title-bar font and room for the title bar's icon and buttons.
    static int boxTitleWidth(const QString &title);

    Channel activeChannel() const { return static_cast<Channel>(m_session.channel()); }
    // The loader image read for a file name of loaderFileNames(); empty for
    // any other name.
    QByteArray loaderImage(const QString &fileName) const;
    // The download session the window shows (for tests).
    KZ_downloadSession *session() { return &m_session; }

    KZ_channelCombo *channelCombo() const { return m_channelCombo; }
    QLabel *portLabel() const { return m_portLabel; }
    QLabel *baudCaption() const { return m_baudCaption; }
    QLineEdit *baudEdit() const { return m_baudEdit; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QCheckBox *autoDownloadBox() const { return m_autoDownloadBox; }
    QCheckBox *autoResetBox() const { return m_autoResetBox; }
    kz_file_edit *fileEdit() const { return m_fileEdit; }
    KZ_PROGRESS_BAR *progressBar() const { return m_progressBar; }
    QPushButton *downloadButton() const { return m_downloadButton; }

    // A SIGTERM, SIGINT or SIGHUP caught by quitSignals ends the tool through
    // quitUnasked(), queued, so that start-up hooks posted before it run first.
    void quitOnSignals(const kz_quit_signals &quitSignals);

    // Pause on shutdown between giving up the serial port and stopping the
    // serial thread, so that the presence poll sees it (default 1500 ms).
    void setShutdownWaitMs(int ms) { m_shutdownWaitMs = ms; }

public slots:
    // The device tree changed: refreshes the serial-port entries.
    void deviceChangedSlot() override;
    // Closes the window without asking, also while the close question or
    // another box is shown, and ends the event loop (also a box's own loop).
    void quitUnasked();

protected:
    // While a download runs the operator is asked first (Close or Cancel,
    // Cancel the default); Cancel keeps the window and the download.
    void closeEvent(QCloseEvent *event) override;

private slots:
    int fileContentNotify(QByteArray qbaFileContent);
    void downloadClicked();
    void downloadChannelChanged(QString qsChipType);
    void autoDownloadChecked(bool bChecked);
    void downloadFinished(int i32Ret, QString qsMessage);
    void portOpen(bool bOpen);
    // Editing of the baud edit ended (with any text, also one the validator
    // does not accept, which counts as 0): on the serial channel the port is
    // opened again with the new rate.
    void baudrateEdited();

private:
    void keepBoxTitlesWhole();
    void setOffline();
    // The status, the locks and, with auto download, a download for a chip
    // that is now shown online.
    void showOnline(bool bOnline);
    void resetProgressBar();
    // The held port given up, the baud rate and then the entry's port (the
    // text before "(") to the UART controller.
    void openSerialPort(const QString &qsEntry);
    // The baud edit's value in units of 10000 baud; 0 for text the validator
    // does not accept.
    quint8 baudrate() const;
    void restoreSettings();
    void saveSettings();

    // The controllers, their threads, the loaders, the intake and the checks.
    KZ_downloadSession m_session;
    QList<kz_serial_ports::Port> m_ports;

    QLabel *m_channelCaption = nullptr;
    KZ_channelCombo *m_channelCombo = nullptr;
    QLabel *m_portLabel = nullptr;
    QLabel *m_baudCaption = nullptr;
    QLineEdit *m_baudEdit = nullptr;
    QLabel *m_unitLabel = nullptr;
    kz_file_edit *m_fileEdit = nullptr;
    QLabel *m_statusCaption = nullptr;
    QLabel *m_statusLabel = nullptr;
    QCheckBox *m_autoDownloadBox = nullptr;
    QCheckBox *m_autoResetBox = nullptr;
    KZ_PROGRESS_BAR *m_progressBar = nullptr;
    QPushButton *m_downloadButton = nullptr;

    QString m_qsChannelText; // the combo text last handled as a channel
    // A chip of the active channel came online with auto download while one
    // ran: downloaded once that one has ended.
    bool m_bAutoDownloadPending = false;
    bool m_bAskingToClose = false; // the close question is shown
    bool m_bCloseUnasked = false; // quitUnasked(): the window closes without a question
    int m_shutdownWaitMs = 1500;
};

#endif // MAINWINDOW_H
