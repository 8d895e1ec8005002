#include "mainwindow.h"

#include "kz_baudedit.h"
#include "kz_file_edit.h"
#include "kz_log.h"
#include "kz_progress_bar.h"
#include "kz_quit_signals.h"
#include "kz_result.h"
#include "kz_settings_file.h"
#include "kz_string.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

static_assert(int(MainWindow::NoChannel) == int(KZ_downloadSession::NoChannel)
                  && int(MainWindow::UsbChannel) == int(KZ_downloadSession::UsbChannel)
                  && int(MainWindow::SerialChannel) == int(KZ_downloadSession::SerialChannel),
              "the window names the session's channels");

namespace {

const char *const kUsbEntry = "USB";
const char *const kSixSpaces = "      ";
const char *const kOnlineStyle = "color:green;font-weight:bold;";
const char *const kOfflineStyle = "color:red;font-weight:bold;";

// Title-bar room besides the title: the window icon and three buttons.
const int kBoxTitleBarRoom = 150;

QSettings appSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TK38_DFU"),
                     QCoreApplication::applicationName());
}

// The window's texts, as GB2312 bytes.
enum Text {
    TextChannelCaption,
    TextBaudCaption,
    TextStatusCaption,
    TextOffline,
    TextOnline,
    TextAutoDownload,
    TextAutoReset,
    TextFileCaption,
    TextDownload,
    TextPortOpened,
    TextDownloadSucceeded,
    TextCloseDuringDownload,
    TextClose,
    TextCancel,
};

const char *const kTexts[] = {
    // "下载通道:"
    "\xCF\xC2\xD4\xD8\xCD\xA8\xB5\xC0:",
    // "波特率:"
    "\xB2\xA8\xCC\xD8\xC2\xCA:",
    // "设备状态:"
    "\xC9\xE8\xB1\xB8\xD7\xB4\xCC\xAC:",
    // "离线"
    "\xC0\xEB\xCF\xDF",
    // "在线"
    "\xD4\xDA\xCF\xDF",
    // "自动下载"
    "\xD7\xD4\xB6\xAF\xCF\xC2\xD4\xD8",
    // "烧写成功后自动复位"
    "\xC9\xD5\xD0\xB4\xB3\xC9\xB9\xA6\xBA\xF3\xD7\xD4\xB6\xAF\xB8\xB4\xCE\xBB",
    // "文件选择:"
    "\xCE\xC4\xBC\xFE\xD1\xA1\xD4\xF1:",
    // "下载"
    "\xCF\xC2\xD4\xD8",
    // "已打开"
    "\xD2\xD1\xB4\xF2\xBF\xAA",
    // "下载成功"
    "\xCF\xC2\xD4\xD8\xB3\xC9\xB9\xA6",
    // "正在下载，现在关闭会中断下载，芯片需要重新下载。确定关闭吗？" (a download is
    // running; closing now breaks it off and the chip must be downloaded
    // again. Close anyway?)
    "\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xA3\xAC\xCF\xD6\xD4\xDA\xB9\xD8\xB1\xD5\xBB\xE1\xD6"
    "\xD0\xB6\xCF\xCF\xC2\xD4\xD8\xA3\xAC\xD0\xBE\xC6\xAC\xD0\xE8\xD2\xAA\xD6\xD8\xD0\xC2"
    "\xCF\xC2\xD4\xD8\xA1\xA3\xC8\xB7\xB6\xA8\xB9\xD8\xB1\xD5\xC2\xF0\xA3\xBF",
    // "关闭" (Close)
    "\xB9\xD8\xB1\xD5",
    // "取消" (Cancel)
    "\xC8\xA1\xCF\xFB",
};

QString text(Text which)
{
    return KZ_STRING::gb2312Text(kTexts[which]);
}

// Gives a widget with a style sheet, and its children (the bar's label), their
// own copy of the window's font and polishes them: a style sheet applied
// before the widget was in the window, or set again later, makes them fall
// back to the application's font otherwise, and the sizes measured now would
// no longer hold.
void keepWindowFont(QWidget *widget)
{
    const QFont font = widget->window()->font();
    widget->setFont(font);
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->setFont(font);
    widget->ensurePolished();
}

// Fixes the label's size to the largest that any of texts needs in the
// label's font and style, so that its row neither grows nor shifts when the
// label shows another of them. The label's text stays.
void fixSizeForTexts(QLabel *label, const QStringList &texts)
{
    keepWindowFont(label);
    const QString shown = label->text();
    QSize size(0, 0);
    for (const QString &each : texts) {
        label->setText(each);
        size = size.expandedTo(label->sizeHint());
    }
    label->setText(shown);
    label->setFixedSize(size);
}

// Fixes the bar's height to what its own text and its label need, whatever
// the label shows: a line that mixes Chinese with Latin letters and digits is
// the tallest one (its ascent and descent are the largest of both fonts').
void fixBarHeight(KZ_PROGRESS_BAR *bar)
{
    keepWindowFont(bar);
    QLabel probe(bar);
    probe.ensurePolished();
    probe.setText(text(TextDownloadSucceeded) + QStringLiteral(" 0x1F Ag%"));
    bar->setFixedHeight(qMax(bar->sizeHint().height(), probe.sizeHint().height()));
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : KZ_MainWindow(parent)
{
    setWindowTitle(QStringLiteral("TK38-DFU-V1.5"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/icon.png")));
    menuBar()->hide();
    keepBoxTitlesWhole();

    m_channelCaption = new QLabel(text(TextChannelCaption));
    m_channelCombo = new KZ_channelCombo;
    m_portLabel = new QLabel(QString::fromLatin1(kSixSpaces));
    m_baudCaption = new QLabel(text(TextBaudCaption));
    m_baudEdit = new KZ_baudEdit(QStringLiteral("100"));
    m_unitLabel = new QLabel(QStringLiteral("x10000"));
    m_statusCaption = new QLabel(text(TextStatusCaption));
    m_statusLabel = new QLabel;
    m_autoDownloadBox = new QCheckBox(text(TextAutoDownload));
    m_autoResetBox = new QCheckBox(text(TextAutoReset));
    m_fileEdit = new kz_file_edit(text(TextFileCaption), true);
    m_fileEdit->setFileFilter(kz_file_intake::fileFilter());
    m_progressBar = new KZ_PROGRESS_BAR;
    m_downloadButton = new QPushButton(text(TextDownload));

    m_downloadButton->setFixedSize(60, 60);
    m_progressBar->setNormalStyle();

    auto *row = new QHBoxLayout;
    row->addWidget(m_channelCaption);
    row->addWidget(m_channelCombo);
    row->addWidget(m_portLabel);
    row->addSpacing(15);
    row->addWidget(m_baudCaption);
    row->addWidget(m_baudEdit);
    row->addWidget(m_unitLabel);
    row->addSpacing(15);
    row->addWidget(m_statusCaption);
    row->addWidget(m_statusLabel);
    row->addStretch();

    // The two boxes share the Download button's row: in the first row they
    // would not fit the minimum width (see
    // docs/safeguards.md#app-window-check-boxes-in-download-row).
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_autoDownloadBox);
    buttonRow->addSpacing(15);
    buttonRow->addWidget(m_autoResetBox);
    buttonRow->addStretch();
    buttonRow->addWidget(m_downloadButton);

    auto *column = new QVBoxLayout;
    column->addLayout(row);
    column->addWidget(m_fileEdit);
    column->addLayout(buttonRow);
    column->addWidget(m_progressBar);
    setMinimumWidth(651);

    auto *middle = new QHBoxLayout;
    middle->addLayout(column);
    auto *outer = new QVBoxLayout;
    outer->addStretch();
    outer->addLayout(middle);
    outer->addStretch();
    centralWidget()->setLayout(outer);

    m_channelCombo->addItem(QString::fromLatin1(kUsbEntry));
    m_baudEdit->setValidator(new QIntValidator(0, 255, m_baudEdit));
    m_baudEdit->setText(QStringLiteral("100"));
    m_statusLabel->setText(text(TextOffline));
    m_statusLabel->setStyleSheet(QString::fromLatin1(kOfflineStyle));

    enableWindowsEvent(true);

    // Same thread: a direct call whose result reaches the chooser.
    connect(m_fileEdit, SIGNAL(fileContentNotify(QByteArray)), this,
            SLOT(fileContentNotify(QByteArray)));
    connect(m_downloadButton, SIGNAL(clicked()), this, SLOT(downloadClicked()));
    connect(m_channelCombo, SIGNAL(currentTextChanged(QString)), this,
            SLOT(downloadChannelChanged(QString)));
    connect(m_autoDownloadBox, SIGNAL(toggled(bool)), this, SLOT(autoDownloadChecked(bool)));
    connect(m_baudEdit, SIGNAL(editingFinished()), this, SLOT(baudrateEdited()));
    // A text the validator does not accept ends an edit too: it counts as 0.
    connect(m_baudEdit, SIGNAL(editingRejected()), this, SLOT(baudrateEdited()));

    m_channelCombo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_channelCombo->setMinimumWidth(175);
    m_baudEdit->setFixedWidth(35);
    m_baudEdit->setAlignment(Qt::AlignRight);

    // The texts that change take no room of their neighbours.
    fixSizeForTexts(m_portLabel, {QString::fromLatin1(kSixSpaces), text(TextPortOpened)});
    fixSizeForTexts(m_statusLabel, {text(TextOffline), text(TextOnline)});
    fixBarHeight(m_progressBar);
}

MainWindow::~MainWindow()
{
    enableWindowsEvent(false);

    m_session.shutdown(m_shutdownWaitMs);

    saveSettings();

    // The widgets outlive this object's members; no signal of theirs may
    // reach this half-destroyed window.
    for (QObject *widget : std::initializer_list<QObject *> {
             m_fileEdit, m_downloadButton, m_channelCombo, m_autoDownloadBox, m_baudEdit})
        disconnect(widget, nullptr, this, nullptr);
}

void MainWindow::quitOnSignals(const kz_quit_signals &quitSignals)
{
    connect(&quitSignals, &kz_quit_signals::quitRequested, this, &MainWindow::quitUnasked,
            Qt::QueuedConnection);
}

void MainWindow::quitUnasked()
{
    m_bCloseUnasked = true;
    // The close event that shows the question goes on once its box has
    // ended, and closes the window; close() would do nothing meanwhile.
    if (m_bAskingToClose && questionBox())
        questionBox()->done(0);
    else
        close();
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Without its box (gone only once the window has closed) nothing asks.
    if (m_session.isDownloadRunning() && !m_bCloseUnasked && questionBox()) {
        m_bAskingToClose = true;
        const int button
            = showChoiceMessageBox(text(TextCloseDuringDownload), QMessageBox::Close,
                                   text(TextClose), QMessageBox::Cancel, text(TextCancel));
        m_bAskingToClose = false;
        // Anything but Close (Cancel, Esc, the box ended by a message) keeps
        // the window and the download.
        if (button != QMessageBox::Close && !m_bCloseUnasked) {
            event->ignore();
            return;
        }
    }
    KZ_MainWindow::closeEvent(event);
}

int MainWindow::boxTitleWidth(const QString &title)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(title) + kBoxTitleBarRoom;
}

void MainWindow::keepBoxTitlesWhole()
{
    // A message box sizes itself to its text; a short text leaves too little
    // room for the title bar's title and buttons. The button row spans the box.
    for (QMessageBox *box : {messageBox(), questionBox()})
        if (auto *buttons = box->findChild<QDialogButtonBox *>())
            buttons->setMinimumWidth(boxTitleWidth(windowTitle()));
}

QString MainWindow::portItemText(const kz_serial_ports::Port &port)
{
    return QStringLiteral("%1(%2)").arg(port.portName, port.description);
}

QStringList MainWindow::loaderFileNames()
{
    return KZ_downloadSession::loaderFileNames();
}

QByteArray MainWindow::loaderImage(const QString &fileName) const
{
    return m_session.loaderImage(fileName);
}

void MainWindow::initialize()
{
    connect(&m_session, &KZ_downloadSession::progress, m_progressBar,
            [this](uint percent) { m_progressBar->setProgress(percent); });
    connect(&m_session, &KZ_downloadSession::finished, this, &MainWindow::downloadFinished);
    connect(&m_session, &KZ_downloadSession::chipOnline, this,
            [this](bool online) { showOnline(online); });
    connect(&m_session, &KZ_downloadSession::portOpen, this, &MainWindow::portOpen);
    connect(&m_session, &KZ_downloadSession::portOpenFailed, this, &MainWindow::showMessageBox);
    m_session.start();
    m_session.loadLoaders();

    downloadChannelChanged(m_channelCombo->currentText());
    emit notifyExistingUsbStorageDevice();
    deviceChangedSlot();
    restoreSettings();
}

void MainWindow::restoreSettings()
{
    QSettings settings = appSettings();
    m_autoDownloadBox->setChecked(settings.value(QStringLiteral("AutoDownload"), false).toBool());
    m_autoResetBox->setChecked(settings.value(QStringLiteral("AutoReset"), false).toBool());
    // The baud text before the channel: a serial channel restored here opens
    // its port once, at the rate the field shows ("" or a text outside 0 to
    // 255 counts as 0; see docs/safeguards.md#app-window-restore-order).
    m_baudEdit->setText(settings.value(QStringLiteral("Baudrate")).toString());
    m_channelCombo->setCurrentText(settings.value(QStringLiteral("Channel")).toString());
}

void MainWindow::saveSettings()
{
    QSettings settings = appSettings();
    settings.setValue(QStringLiteral("AutoDownload"), m_autoDownloadBox->isChecked());
    settings.setValue(QStringLiteral("AutoReset"), m_autoResetBox->isChecked());
    settings.setValue(QStringLiteral("Channel"), m_channelCombo->currentText());
    settings.setValue(QStringLiteral("Baudrate"), m_baudEdit->text());
    // The file also holds the service's key and secret: owner-only.
    kz_settings_file::sync(settings);
}

void MainWindow::deviceChangedSlot()
{
    const QList<kz_serial_ports::Port> present = kz_serial_ports::availablePorts();
    auto same = [](const kz_serial_ports::Port &a, const kz_serial_ports::Port &b) {
        return a.description == b.description && a.portName == b.portName;
    };

    for (int i = 0; i < m_ports.size();) {
        const kz_serial_ports::Port &known = m_ports.at(i);
        bool stillThere = false;
        for (const kz_serial_ports::Port &port : present)
            stillThere = stillThere || same(port, known);
        if (stillThere) {
            ++i;
            continue;
        }
        const int index = m_channelCombo->findText(portItemText(known),
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0) {
            // The port in use went away: back to USB rather than letting the
            // combo open whichever entry takes its place.
            if (index == m_channelCombo->currentIndex())
                m_channelCombo->setCurrentIndex(0);
            m_channelCombo->removeItem(index);
        }
        m_ports.removeAt(i);
    }

    for (const kz_serial_ports::Port &port : present) {
        bool known = false;
        for (const kz_serial_ports::Port &k : qAsConst(m_ports))
            known = known || same(port, k);
        if (!known) {
            m_channelCombo->addItem(portItemText(port));
            m_ports.append(port);
        }
    }
}

void MainWindow::downloadChannelChanged(QString qsChipType)
{
    // The combo also reports its unchanged text when an entry before the
    // current one is removed; the channel in use stays as it is then.
    if (m_session.channel() != KZ_downloadSession::NoChannel && qsChipType == m_qsChannelText)
        return;
    m_qsChannelText = qsChipType;
    m_portLabel->setText(QString::fromLatin1(kSixSpaces));
    showOnline(false);

    if (qsChipType != QLatin1String(kUsbEntry)) {
        if (m_session.channel() == KZ_downloadSession::UsbChannel) {
            m_baudCaption->setEnabled(true);
            m_baudEdit->setEnabled(true);
        }
        openSerialPort(qsChipType);
        return;
    }

    m_baudCaption->setEnabled(false);
    m_baudEdit->setEnabled(false);
    // From the serial channel the volumes present are probed again, as at
    // start (which initialize asks for itself).
    if (m_session.useChannel(KZ_downloadSession::UsbChannel))
        rescanUsbStorageDevices();
}

void MainWindow::openSerialPort(const QString &qsEntry)
{
    const int paren = qsEntry.indexOf(QLatin1Char('('));
    const QString portName = paren < 0 ? qsEntry : qsEntry.left(paren);

    m_session.useChannel(KZ_downloadSession::SerialChannel, portName, baudrate());
}

quint8 MainWindow::baudrate() const
{
    // Text the validator does not accept ("999" while typing, or a stored
    // text) is no baud rate.
    bool ok = false;
    const int baud = m_baudEdit->text().toInt(&ok, 10);
    return m_baudEdit->hasAcceptableInput() && ok ? static_cast<quint8>(baud) : 0;
}

void MainWindow::baudrateEdited()
{
    // Only an edit by the operator; a text set by the program is not applied.
    if (!m_baudEdit->isModified())
        return;
    m_baudEdit->setModified(false);
    if (m_session.channel() != KZ_downloadSession::SerialChannel)
        return;
    m_portLabel->setText(QString::fromLatin1(kSixSpaces));
    showOnline(false);
    openSerialPort(m_channelCombo->currentText());
}

void MainWindow::usbStorageArrival(QString device)
{
    qCDebug(kzApp) << "usbStorageArrival:" << device;
    m_session.usbVolumeArrived(device);
}

void MainWindow::usbStorageRemove(QString device)
{
    qCDebug(kzApp) << "usbStorageRemove:" << device;
    m_session.usbVolumeRemoved(device);
}

void MainWindow::downloadClicked()
{
    // Never a second download beside a running one; a chip that comes
    // online meanwhile waits for its end (showOnline, downloadFinished).
    QString refusal;
    switch (m_session.startDownload(baudrate(), &refusal)) {
    case KZ_downloadSession::Busy:
        return;
    case KZ_downloadSession::Refused:
        emit showMessageBox(refusal);
        return;
    case KZ_downloadSession::Started:
        break;
    }
    // The central widget holds every control; the framework's message boxes
    // stay usable during the download (see
    // docs/safeguards.md#app-window-central-widget-disabled).
    centralWidget()->setEnabled(false);
    resetProgressBar();
}

void MainWindow::resetProgressBar()
{
    m_progressBar->setProgress(0);
    m_progressBar->setText(QString());
    m_progressBar->setNormalStyle();
}

void MainWindow::setOffline()
{
    // The bar keeps the last result until the next download or file.
    m_statusLabel->setText(text(TextOffline));
    m_statusLabel->setStyleSheet(QString::fromLatin1(kOfflineStyle));
}

void MainWindow::showOnline(bool bOnline)
{
    m_channelCombo->setEnabled(!bOnline);
    m_baudEdit->setEnabled(!bOnline);
    if (!bOnline) {
        m_bAutoDownloadPending = false;
        setOffline();
        return;
    }
    m_statusLabel->setText(text(TextOnline));
    m_statusLabel->setStyleSheet(QString::fromLatin1(kOnlineStyle));
    if (!m_autoDownloadBox->isChecked())
        return;
    if (m_session.isDownloadRunning())
        m_bAutoDownloadPending = true;
    else
        downloadClicked();
}

void MainWindow::portOpen(bool bOpen)
{
    m_portLabel->setText(bOpen ? text(TextPortOpened) : QString::fromLatin1(kSixSpaces));
}

void MainWindow::autoDownloadChecked(bool bChecked)
{
    m_downloadButton->setEnabled(!bChecked);
    m_channelCombo->setEnabled(!bChecked);
    m_baudEdit->setEnabled(!bChecked);
}

void MainWindow::downloadFinished(int i32Ret, QString qsMessage)
{
    if (i32Ret != 0) {
        m_progressBar->setFailStyle();
        m_progressBar->setProgress(100, qsMessage);
    } else {
        m_progressBar->setProgress(100, qsMessage);
        m_progressBar->setSuccessStyle();
        if (m_autoResetBox->isChecked()) {
            QCoreApplication::processEvents();
            m_session.resetChip();
        }
    }
    centralWidget()->setEnabled(true);
    // A chip that came online while the download ran; the reset above is
    // queued before this download.
    if (m_bAutoDownloadPending) {
        m_bAutoDownloadPending = false;
        if (m_autoDownloadBox->isChecked())
            downloadClicked();
    }
}

// ---------------------------------------------------------------- file intake

int MainWindow::fileContentNotify(QByteArray qbaFileContent)
{
    // Every file chosen, taken or refused, clears the last result from the
    // bar; the session clears the controllers' files.
    resetProgressBar();
    const kz_file_intake::Result intake = m_session.takeFile(
        qbaFileContent, [this](const QString &message) { emit showMessageBox(message); });
    return setErrorCode(intake.code);
}
