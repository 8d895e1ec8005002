/*
 * Wraps file choosers, document opening and message boxes. The open and save choosers read and
 * write a per-key folder through a fresh QSettings on each call and sync it straight away.
 * openTempDocument writes into a directory held in a mutex-guarded global, so any thread may set
 * or read it. Message boxes are driven by queued signals: showMessageBox queues a text, and
 * msgBoxExec later drains the queue one modal box at a time.
 */
#include "kz_dialog.h"

#include "kz_desktop.h"
#include "kz_file.h"
#include "kz_settings_file.h"
#include "kz_string.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>

namespace {
const char *const kOrganisation = "morva";

QMutex g_tempDirMutex;
QString g_tempDocumentDir;

QString suffixOf(const QString &pattern)
{
    const QString name = QFileInfo(pattern).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Takes the suffix after the last dot of the name part: "*.bin" gives "bin", and "data" gives
    // an empty suffix.
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString rememberedFolder(QSettings &settings, const QString &key)
{
    // With the key absent, the current directory is used.
    return settings.value(key, QDir::currentPath()).toString();
}
} // namespace

kz_dialog::kz_dialog(QWidget *parent)
    : QDialog(parent)
    , m_questionBox(new QMessageBox(this))
    , m_messageBox(new QMessageBox(this))
{
    m_questionBox->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    m_messageBox->setStandardButtons(QMessageBox::Ok);
    // These connections are queued, so the slots run later from the event loop of this dialog's
    // thread, not inside the emitter's call.
    connect(this, SIGNAL(showMessageBox(QString)), this, SLOT(showMessageBoxSlot(QString)),
            Qt::QueuedConnection);
    connect(this, SIGNAL(questionBoxExec()), m_questionBox, SLOT(exec()), Qt::QueuedConnection);
    connect(this, SIGNAL(msgBoxExec()), this, SLOT(runPendingMessages()), Qt::QueuedConnection);
}

kz_dialog::~kz_dialog() = default;

QStringList kz_dialog::openNameFilters(const QString &filter)
{
    QStringList filters;
    filters.append(tr("All supported file(%1)").arg(filter));
    // Example: "*.bin *.hex" gives "All supported file(*.bin *.hex)", "bin file (*.bin)" and "hex
    // file (*.hex)".
    for (const QString &pattern : filter.split(QLatin1Char(' '))) {
        QString suffix = suffixOf(pattern);
        filters.append(tr("%1 file (%2)").arg(suffix, pattern));
    }
    return filters;
}

QString kz_dialog::saveNameFilter(const QString &filter)
{
    return tr("%1 file (%2)").arg(suffixOf(filter), filter);
}

QString kz_dialog::getOpenFileName(QWidget *parent, QString caption, QString filter,
                                   QString settingsKey)
{
    QSettings settings(QLatin1String(kOrganisation), QCoreApplication::applicationName());
    QFileDialog dialog(parent, caption);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The patterns list only names whose suffix has the case the chooser
    // takes (UPPER.BIN is not offered for "*.bin"): Qt's own dialog, whose
    // model filters case-sensitively; a platform dialog matches in its own way.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Adds case sensitivity to the dialog's existing filter flags instead of replacing them.
    dialog.setFilter(dialog.filter() | QDir::CaseSensitive);
    dialog.setNameFilters(openNameFilters(filter));
    dialog.setDirectory(rememberedFolder(settings, settingsKey));

    QString result;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        result = dialog.selectedFiles().first();

    // Written even on cancel, so the next chooser opens where this one was left.
    settings.setValue(settingsKey, dialog.directory().absolutePath());
    kz_settings_file::sync(settings);
    return result;
}

QString kz_dialog::getSaveFileName(QWidget *parent, QString caption, QString defaultName,
                                   QString filter, QString settingsKey)
{
    QSettings settings(QLatin1String(kOrganisation), QCoreApplication::applicationName());
    const QString folder = rememberedFolder(settings, settingsKey);
    // The stored folder and the default name together form the suggested path.
    const QString answer = QFileDialog::getSaveFileName(
        parent, caption, folder + QLatin1Char('/') + defaultName, saveNameFilter(filter));
    if (answer.isEmpty())
        settings.setValue(settingsKey, QDir(folder).absolutePath());
    else
        settings.setValue(settingsKey, QFileInfo(answer).absolutePath());
    kz_settings_file::sync(settings);
    return answer;
}

int kz_dialog::openWithDesktop(QString filePath)
{
    kz_desktop::openDocument(filePath);
    return 0;
}

void kz_dialog::setTempDocumentDir(const QString &dir)
{
    QMutexLocker lock(&g_tempDirMutex);
    g_tempDocumentDir = dir;
}

QString kz_dialog::tempDocumentDir()
{
    QMutexLocker lock(&g_tempDirMutex);
    return g_tempDocumentDir;
}

int kz_dialog::openTempDocument(QString fileName, QByteArray data)
{
    const QString dir = tempDocumentDir();
    // Only the name part: the document stays inside the private directory.
    const QString name = QFileInfo(fileName).fileName();
    // fileName() keeps ".." as a name of its own, and that name would lead out of the directory,
    // so it is refused like an empty name.
    if (dir.isEmpty() || name.isEmpty() || name == QLatin1String(".."))
        return QFileDevice::OpenError;
    const QString path = QDir(dir).filePath(name);

    // A link planted at this place is never followed, and something that is
    // not a regular file is never written.
    QFile file;
    if (KZ_File::openRegular(path, file, QIODevice::ReadWrite) != KZ_File::RegularOpened)
        return QFileDevice::OpenError;
    file.write(data);
    file.close();
    // The document is opened only after the file is closed, so the written data has been flushed
    // first.
    kz_desktop::openDocument(path);
    return 0;
}

QMessageBox::Icon kz_dialog::messageIcon(const QString &qsMessage, const QString &errorText,
                                         const QString &warningText)
{
    // "错误" and "警告"
    static const QString error = KZ_STRING::gb2312Text("\xB4\xED\xCE\xF3");
    static const QString warning = KZ_STRING::gb2312Text("\xBE\xAF\xB8\xE6");
    if (qsMessage.startsWith(error) || qsMessage.startsWith(errorText))
        return QMessageBox::Critical;
    if (qsMessage.startsWith(warning) || qsMessage.startsWith(warningText))
        return QMessageBox::Warning;
    return QMessageBox::Information;
}

void kz_dialog::closeBoxes()
{
    // The QPointer checks pass over a box that has already been destroyed. done(0) ends a running
    // exec, so a new message or question replaces whatever box is open.
    if (m_questionBox)
        m_questionBox->done(0);
    if (m_messageBox)
        m_messageBox->done(0);
}

void kz_dialog::showMessageBoxSlot(QString qsMessage)
{
    closeBoxes();
    if (!m_messageBox)
        return;
    // Each message is kept until its own turn, so that two messages arriving
    // in one turn of the event loop are both shown, in order.
    m_pendingMessages.append(qsMessage);
    // The emit is queued, so the box opens only after this slot has returned.
    emit msgBoxExec();
}

void kz_dialog::runPendingMessages()
{
    // exec below runs a nested event loop in which more queued msgBoxExec calls arrive. The flag
    // sends them back and leaves their texts to the outer loop.
    if (m_bMessageRunning)
        return; // the running loop below shows it next
    m_bMessageRunning = true;
    // A message that arrives during exec closes the current box through closeBoxes, so exec
    // returns and the loop takes the next text.
    while (m_messageBox && !m_pendingMessages.isEmpty()) {
        const QString message = m_pendingMessages.takeFirst();
        m_messageBox->setText(message);
        m_messageBox->setIcon(messageIcon(message, tr("ERROR"), tr("WARNING")));
        m_messageBox->exec();
    }
    m_bMessageRunning = false;
}

int kz_dialog::showQuestionMessageBox(QString qsMessage)
{
    closeBoxes();
    if (!m_questionBox)
        return QMessageBox::NoButton;
    m_questionBox->setIcon(QMessageBox::Question);
    m_questionBox->setText(qsMessage);
    // Returns the button that ended exec (Yes or No), or 0 when a later request closed the box
    // through done(0).
    return m_questionBox->exec();
}
