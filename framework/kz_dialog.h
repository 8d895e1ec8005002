#ifndef KZ_DIALOG_H
#define KZ_DIALOG_H

#include <QByteArray>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

class QWidget;

// Dialog helpers: file dialogs that remember their folder in the settings
// (organisation "morva", the application name), opening documents with their
// associated program, and a dialog with message-box slots.
class kz_dialog : public QDialog
{
    Q_OBJECT
public:
    explicit kz_dialog(QWidget *parent = nullptr);
    ~kz_dialog() override;

    // Open dialog for one existing file, starting in the folder stored under
    // settingsKey (the current directory when absent). The dialog's folder is
    // stored back whatever the outcome. Empty when cancelled. It lists the
    // files that match a pattern with regard to case, as the chooser takes them.
    static QString getOpenFileName(QWidget *parent, QString caption, QString filter,
                                   QString settingsKey);
    // Save dialog starting at the stored folder + "/" + defaultName. Stores the
    // chosen file's folder, or the remembered folder again when cancelled.
    static QString getSaveFileName(QWidget *parent, QString caption, QString defaultName,
                                   QString filter, QString settingsKey);
    // Opens a local file with its associated program; always 0.
    static int openWithDesktop(QString filePath);
    // Writes data as fileName (its file-name part only) into the per-run
    // private directory and opens it with its associated program. Never
    // follows a link at that place. 0, or QFileDevice::OpenError when the
    // file cannot be created (also when no private directory is set).
    static int openTempDocument(QString fileName, QByteArray data);

    // The per-run private directory that openTempDocument writes into; set by
    // the framework window for its lifetime (empty: none).
    static void setTempDocumentDir(const QString &dir);
    static QString tempDocumentDir();

    // Name filters of the open dialog for a space-separated pattern list:
    // "All supported file(<list>)" then "<suffix> file (<pattern>)" each.
    static QStringList openNameFilters(const QString &filter);
    // The single filter of the save dialog.
    static QString saveNameFilter(const QString &filter);

    // Icon rule of the message boxes: critical for a text that begins with
    // "错误" or errorText, warning for "警告" or warningText, else information.
    static QMessageBox::Icon messageIcon(const QString &qsMessage, const QString &errorText,
                                         const QString &warningText);

    QMessageBox *questionBox() const { return m_questionBox; }
    QMessageBox *messageBox() const { return m_messageBox; }

signals:
    void showMessageBox(QString qsMessage);
    void questionBoxExec();
    void msgBoxExec();

public slots:
    void showMessageBoxSlot(QString qsMessage);
    int showQuestionMessageBox(QString qsMessage);

private slots:
    void runPendingMessages();

private:
    void closeBoxes();

    QPointer<QMessageBox> m_questionBox;
    QPointer<QMessageBox> m_messageBox;
    QStringList m_pendingMessages;
    bool m_bMessageRunning = false;
};

#endif // KZ_DIALOG_H
