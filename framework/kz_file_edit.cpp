/*
 * Provides a file-chooser row: a name field that accepts drops, a read-only checksum field, and
 * Open and Save buttons. The widget keeps no file content. An opened file's bytes go to the owner
 * through fileContentNotify, whose non-zero result rejects the file, and Save asks the owner for
 * the bytes through getFileContent. After an accepted open it shows a CRC-16 and a seeded CRC-32
 * of the content, and Save proposes a name ending in the new checksum. An optional password gates
 * opening.
 */
#include "kz_file_edit.h"

#include "kz_chosen_file.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_dialog.h"
#include "kz_file.h"
#include "kz_lineedit.h"
#include "kz_passworddialog.h"
#include "kz_util.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {
// A checksum text: 4 and 8 hexadecimal digits around a hyphen. The field
// makes room for one digit more, so that no rounding of the font cuts it.
const int kChecksumRoomDigits = 13;
// A line edit draws its text this far inside its contents rectangle, on
// either side.
const int kLineEditTextMargin = 2;
} // namespace

kz_file_edit::kz_file_edit(QString labelText, bool hideSave, QWidget *parent)
    : QWidget(parent)
    , m_qsFilter(QStringLiteral("*.*"))
    , m_qsOpenFolderKey(QStringLiteral("last_open_file"))
    , m_qsSaveFolderKey(QStringLiteral("last_save_file"))
{
    // Only an empty labelText falls back to the translated "File:".
    m_bCustomLabel = !labelText.isEmpty();

    m_label = new QLabel(this);
    m_nameEdit = new KZ_LINEEDIT(this);
    m_checksumLabel = new QLabel(this);
    m_checksumEdit = new QLineEdit(this);
    m_openButton = new QPushButton(this);
    m_saveButton = new QPushButton(this);
    m_openButton->setMinimumWidth(50);

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(m_label);
    layout->addWidget(m_nameEdit);
    layout->addWidget(m_checksumLabel);
    layout->addWidget(m_checksumEdit);
    layout->addWidget(m_openButton);
    layout->addWidget(m_saveButton);
    layout->setContentsMargins(0, 0, 0, 0);
    setContentsMargins(0, 0, 0, 0);

    m_checksumEdit->setReadOnly(true);
    // Sized now with the current font, and again whenever the event filter sees a font or style
    // change.
    fitChecksumWidth();
    m_checksumEdit->installEventFilter(this);

    // Queued, so the drop handler and the dialogs it may open run after the line edit has finished
    // the drop.
    connect(m_nameEdit, SIGNAL(fileDrop(QString)), this, SLOT(fileDroped(QString)),
            Qt::QueuedConnection);
    connect(m_openButton, SIGNAL(clicked()), this, SLOT(fileOpenClicked()));
    connect(m_saveButton, SIGNAL(clicked()), this, SLOT(fileSaveClicked()));
    // These three signals loop back to this widget's own slots through queued connections, so the
    // slots run later from the event loop of the widget's thread.
    connect(this, SIGNAL(setFileCrc(quint16, quint32)), this,
            SLOT(setFileCrcSlot(quint16, quint32)), Qt::QueuedConnection);
    connect(this, SIGNAL(setFileEditText(QString)), this, SLOT(setFileEditTextSlot(QString)),
            Qt::QueuedConnection);
    connect(this, SIGNAL(setFileCrcEditText(QString)), this, SLOT(setFileCrcEditTextSlot(QString)),
            Qt::QueuedConnection);
    if (hideSave)
        m_saveButton->hide();

    m_label->setText(m_bCustomLabel ? labelText : tr("File:"));
    m_checksumLabel->setText(tr("CheckSum:"));
    m_openButton->setText(tr("Open"));
    m_saveButton->setText(tr("Save"));
}

kz_file_edit::~kz_file_edit() = default;

int kz_file_edit::setFileFilter(QString filter)
{
    m_qsFilter = filter;
    return 0;
}

QString kz_file_edit::checksumText(quint16 u16Crc, quint32 u32Crc, bool lowercase)
{
    return kz_chosen_file::checksumText(u16Crc, u32Crc, lowercase);
}

QString kz_file_edit::checksumText(const QByteArray &data, bool lowercase)
{
    return kz_chosen_file::checksumText(data, lowercase);
}

bool kz_file_edit::eventFilter(QObject *watched, QEvent *event)
{
    // The field's font follows its window's once the chooser is placed in it.
    if (watched == m_checksumEdit
        && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
        fitChecksumWidth();
    // The base filter returns false, so the event still reaches the field.
    return QWidget::eventFilter(watched, event);
}

void kz_file_edit::fitChecksumWidth()
{
    const QFontMetrics metrics(m_checksumEdit->font());
    int digit = 0;
    // The widest digit of either case is taken so that any checksum text fits. Example: with 8 px
    // digits and a 5 px hyphen, text is 13 × 8 + 5 = 109.
    for (const QChar c : QStringLiteral("0123456789ABCDEFabcdef"))
        digit = qMax(digit, metrics.horizontalAdvance(c));
    const int text = kChecksumRoomDigits * digit + metrics.horizontalAdvance(QLatin1Char('-'));

    // The frame the style draws around the contents, on an option built as
    // the line edit builds its own.
    const QStyle *style = m_checksumEdit->style();
    QStyleOptionFrame option;
    option.initFrom(m_checksumEdit);
    // A probe rectangle: only its difference from the contents rectangle the style returns is
    // used.
    option.rect = QRect(0, 0, 100, 30);
    option.lineWidth = 0;
    if (m_checksumEdit->hasFrame())
        option.lineWidth
            = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, m_checksumEdit);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken | QStyle::State_ReadOnly;
    option.features = QStyleOptionFrame::None;
    const QRect contents
        = style->subElementRect(QStyle::SE_LineEditContents, &option, m_checksumEdit);
    const QMargins margins = m_checksumEdit->textMargins();
    // Adds the frame, the text margins and the line edit's own inner margin on both sides.
    // Example: a 4 px frame and no text margins give 4 + 4 = 8, so a 109 px text makes the field
    // 117 px wide.
    const int around = option.rect.width() - contents.width() + margins.left() + margins.right()
        + 2 * kLineEditTextMargin;
    m_checksumEdit->setFixedWidth(text + around);
}

void kz_file_edit::showCritical(const QString &text)
{
    QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok);
}

void kz_file_edit::showChecksum(const QString &text)
{
    m_checksumEdit->setText(text);
    // Position 0 keeps the start of the text visible in a narrow field, and the tool tip shows the
    // whole text.
    m_checksumEdit->setCursorPosition(0);
    m_checksumEdit->setToolTip(text);
}

bool kz_file_edit::passwordAccepted()
{
    // The dialog is handed the expected password and reports through isAccepted whether it took
    // the entry. A refusal shows an error and returns false.
    KZ_passwordDialog dialog;
    dialog.setWindowTitle(windowTitle());
    dialog.setPasswordPlainText(m_qsPassword);
    dialog.exec();
    if (dialog.isAccepted())
        return true;
    showCritical(tr("Invalid password!"));
    return false;
}

void kz_file_edit::fileDroped(QString qsDropedFile)
{
    // m_bReentry is set when fileOpenClicked has already asked for the password, so only a dropped
    // file is checked here. openClickStarted brackets the prompt with true and then false.
    if (!m_qsPassword.isEmpty() && !m_bReentry) {
        emit openClickStarted(true);
        const bool accepted = passwordAccepted();
        emit openClickStarted(false);
        if (!accepted)
            return;
    }

    const kz_chosen_file::Reading reading = kz_chosen_file::read(qsDropedFile, m_qsFilter);
    // These two refusals stop before the owner is told anything, so the current name and checksum
    // stay as they are.
    if (reading.outcome == kz_chosen_file::FilterMismatch
        || reading.outcome == kz_chosen_file::NotRegularFile) {
        showCritical(reading.refusal);
        return;
    }

    emit currentFileNotify(qsDropedFile);
    m_bNoFile = false;
    QByteArray content = reading.content;
    if (reading.outcome == kz_chosen_file::OpenFailed)
        content = m_file.readFile(qsDropedFile); // keeps the open error

    // The owner's answer becomes the error code. A non-zero answer clears both fields and marks no
    // file loaded, although currentFileNotify has already been sent.
    const int result = emit fileContentNotify(content);
    setErrorCode(result);
    if (result != 0) {
        m_nameEdit->setText(QString());
        showChecksum(QString());
        m_bNoFile = true;
        return;
    }
    // Checksums are taken only of content that the owner accepted.
    m_u16Crc = kz_util::crc16(content);
    m_u32Crc = kz_util::crc32(content, kz_const::PROGRAM_CRC32_SEED);
    m_qsChecksumText = checksumText(m_u16Crc, m_u32Crc, m_bLowercase);
    m_nameEdit->setText(qsDropedFile);
    showChecksum(m_qsChecksumText);
}

void kz_file_edit::fileOpenClicked()
{
    emit openClickStarted(true);
    if (m_qsPassword.isEmpty() || passwordAccepted()) {
        const QString file
            = kz_dialog::getOpenFileName(this, windowTitle(), m_qsFilter, m_qsOpenFolderKey);
        if (!file.isEmpty()) {
            // Set around the call so that fileDroped skips the password prompt just passed.
            m_bReentry = true;
            fileDroped(file);
            m_bReentry = false;
        }
    }
    emit openClickStarted(false);
}

void kz_file_edit::fileSaveClicked()
{
    QByteArray content;
    // The owner fills content and returns an error code; a non-zero code stops the save before any
    // dialog opens.
    const int result = emit getFileContent(content);
    setErrorCode(result);
    if (result != 0)
        return;

    const QString newChecksum = checksumText(content, m_bLowercase);
    QString name = QFileInfo(m_nameEdit->text()).completeBaseName();
    const int at
        = m_qsChecksumText.isEmpty() ? -1 : name.indexOf(m_qsChecksumText, 0, Qt::CaseInsensitive);
    if (at >= 0 && at + m_qsChecksumText.size() == name.size())
        name.truncate(at);
    else
        name.append(QLatin1Char('_'));
    name.append(newChecksum);

    const QString path
        = kz_dialog::getSaveFileName(this, windowTitle(), name, m_qsFilter, m_qsSaveFolderKey);
    // A cancelled dialog returns an empty path and nothing is written.
    if (path.isEmpty())
        return;

    setErrorCode(m_file.writeFile(content, path, true));
    // On failure, the shown name and checksum stay unchanged.
    if (getErrorCode() != 0) {
        showCritical(tr("Error: Failed to save file, retry please."));
        return;
    }
    QMessageBox::information(this, windowTitle(),
                             tr("File saved:%1%2").arg(QStringLiteral("\n"), path),
                             QMessageBox::Ok);
    // Only now does the field take the saved path and checksum, so the next save finds this
    // checksum at the end of the name.
    m_nameEdit->setText(path);
    showChecksum(newChecksum);
    m_qsChecksumText = newChecksum;
    emit fileSavedOK(path);
}

void kz_file_edit::setFileCrcSlot(quint16 u16Crc, quint32 u32Crc)
{
    m_u16Crc = u16Crc;
    m_u32Crc = u32Crc;
    // Uses the case setting in force now; setCrcTextCase affects only texts made later.
    showChecksum(checksumText(u16Crc, u32Crc, m_bLowercase));
}

void kz_file_edit::setFileEditTextSlot(QString qsText)
{
    m_nameEdit->setText(qsText);
}

void kz_file_edit::setFileCrcEditTextSlot(QString qsText)
{
    showChecksum(qsText);
}

void kz_file_edit::setLabelText(QString text)
{
    m_label->setText(text);
}

void kz_file_edit::setCrcLabelText(QString text)
{
    m_checksumLabel->setText(text);
}

void kz_file_edit::clearFile()
{
    m_nameEdit->setText(QString());
    showChecksum(QString());
    m_bNoFile = true;
    m_u16Crc = 0;
    m_u32Crc = 0;
    // The owner is also told, with empty content; its result is not kept.
    emit fileContentNotify(QByteArray());
}

void kz_file_edit::setCrcTextCase(bool bLowercase)
{
    // Affects checksum texts made from now on, not the one already shown.
    m_bLowercase = bLowercase;
}

void kz_file_edit::setPasswordCipherText(QString qsText)
{
    // Stores the decoded text, so both setters leave a plain password for the prompt to compare
    // against.
    m_qsPassword = kz_crypto::decode_cipher_text(qsText);
}

void kz_file_edit::setPasswordPlainText(QString qsText)
{
    m_qsPassword = qsText;
}
