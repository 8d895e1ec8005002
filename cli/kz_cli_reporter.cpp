/*
 * Writes all of the command line's output. In JSON mode each event is one compact JSON object per
 * line on stdout, opening with its event and time. In text mode results go to stdout, while notes,
 * errors and progress go to stderr, with non-printable characters escaped. All writing goes
 * through two line writers made on first use. Lines marked droppable, which are some progress
 * lines, are ones the writer may drop for a slow reader. flush() drains both writers before the
 * process ends. downloadStarted() resets the progress state, and progress() filters each report
 * through it.
 */
#include "kz_cli_reporter.h"

#include "kz_line_writer.h"
#include "kz_result.h"
#include "kz_string.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVector>

#include <unistd.h>

namespace {

const int kBarWidth = 30;

// The writer of stdout or stderr, made at its first use and never deleted:
// a message of the toolkit may still come during the static destructors.
kz_line_writer &writer(int fd)
{
    static kz_line_writer *const out = new kz_line_writer(STDOUT_FILENO);
    static kz_line_writer *const err = new kz_line_writer(STDERR_FILENO);
    // Any descriptor other than STDOUT_FILENO gets the stderr writer.
    return fd == STDOUT_FILENO ? *out : *err;
}

void writeTo(int fd, const QString &text, bool droppable = false)
{
    writer(fd).write(text.toUtf8(), droppable);
}

// A line of text output as a terminal may show it: every character that is
// not printable (ESC, a newline, ...) escaped.
QString shown(const QString &line)
{
    return KZ_STRING::printableText(line);
}

// One JSON object in the order its keys are added.
class JsonLine
{
public:
    // The event and the time it is told.
    explicit JsonLine(const char *event)
    {
        add("event", QString::fromLatin1(event));
        add("time", kz_cli_reporter::timeText());
    }
    JsonLine &add(const char *key, const QJsonValue &value)
    {
        m_items.append(qMakePair(QString::fromLatin1(key), value));
        return *this;
    }
    // Built by hand, since a QJsonObject would sort the keys; here event and time always come
    // first.
    QString text() const
    {
        QString line = QStringLiteral("{");
        for (int i = 0; i < m_items.size(); ++i) {
            if (i > 0)
                line += QLatin1Char(',');
            line += encode(m_items.at(i).first) + QLatin1Char(':') + encode(m_items.at(i).second);
        }
        return line + QLatin1Char('}');
    }

private:
    static QString encode(const QJsonValue &value)
    {
        // The toolkit writes arrays only: one element, its brackets cut off.
        const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
        // A value is wrapped in a one-element array and the brackets are cut off, so 5 gives "[5]"
        // and then "5".
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    }
    QVector<QPair<QString, QJsonValue>> m_items;
};

// The name of a result code; on the serial channel by the serial port's
// names where they differ.
QString codeName(int code, bool serial)
{
    return QString::fromLatin1(
        kz_result::name(code, serial ? kz_result::Channel::Uart : kz_result::Channel::Usb));
}

QString hex(quint32 value, int width)
{
    // Zero-padded to the width in lower-case hex; hex(0x1a, 4) gives "0x001a".
    return QStringLiteral("0x%1").arg(value, width, 16, QLatin1Char('0'));
}

} // namespace

// The redrawn bar is used only in text mode with stderr on a terminal.
kz_cli_reporter::kz_cli_reporter(bool json)
    : m_json(json)
    , m_tty(!json && ::isatty(STDERR_FILENO) == 1)
{
}

// For example "5 (NAME)", with the name in the serial or the USB set.
QString kz_cli_reporter::codeText(int code, bool serial)
{
    return QStringLiteral("%1 (%2)").arg(code).arg(codeName(code, serial));
}

QString kz_cli_reporter::timeText()
{
    // The offset written out also at UTC, where the toolkit writes "Z".
    const QDateTime now = QDateTime::currentDateTime();
    // offsetFromUtc() is in seconds. An offset of 330 minutes is written "+05:30", -90 is written
    // "-01:30", and UTC is written "+00:00".
    const int offset = now.offsetFromUtc() / 60;
    const int minutes = qAbs(offset);
    return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + QStringLiteral("%1%2:%3")
              .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void kz_cli_reporter::setProgress(Progress progress)
{
    m_progress = progress;
}

void kz_cli_reporter::setSerialChannel(bool serial)
{
    m_serial = serial;
}

// Text mode writes a prefixed error line on stderr. JSON writes an error object on stdout carrying
// the reason key and the exit status.
void kz_cli_reporter::ending(const char *reason, const QString &text, int status)
{
    if (!m_json) {
        error(text);
        return;
    }
    out(JsonLine("error")
            .add("reason", QString::fromLatin1(reason))
            .add("text", text)
            .add("status", status)
            .text());
}

void kz_cli_reporter::busy(const QString &device, const QString &port, const QString &text)
{
    if (!m_json) {
        note(QStringLiteral("busy: %1 is held by another process for a download; left to it")
                 .arg(device));
        return;
    }
    JsonLine line("busy");
    line.add("device", device);
    // The port is added only when one is known, as for a USB chip.
    if (!port.isEmpty())
        line.add("port", port);
    out(line.add("text", text).text());
}

void kz_cli_reporter::resetNotSent(const QString &device)
{
    // JSON has no line of its own for this; the result line carries "reset": false.
    if (!m_json)
        error(QStringLiteral("the reset of %1 could not be sent").arg(device));
}

void kz_cli_reporter::print(const QString &text)
{
    writeTo(STDOUT_FILENO, text);
}

// Errors are prefixed and escaped, notes are escaped only, and message() writes its line
// unchanged.
void kz_cli_reporter::error(const QString &line)
{
    writeTo(STDERR_FILENO, QStringLiteral("tk38-cli: ") + shown(line) + QLatin1Char('\n'));
}

void kz_cli_reporter::note(const QString &line)
{
    writeTo(STDERR_FILENO, shown(line) + QLatin1Char('\n'));
}

void kz_cli_reporter::message(const QString &line)
{
    writeTo(STDERR_FILENO, line + QLatin1Char('\n'));
}

// Each pass drains each unwritten writer with drain(10). Any change in its queued bytes restarts
// its stall clock. The loop goes on while a stream is unwritten and has moved within stallMs. For
// example, a stdout reader that stops reading leaves its bytes unchanged for 1000 ms, so stdout is
// given up and the result is false. The result is true only if stdout was never given up and its
// writer has not failed.
bool kz_cli_reporter::flush(int stallMs, int *error)
{
    kz_line_writer *const writers[] = {&writer(STDOUT_FILENO), &writer(STDERR_FILENO)};
    // A stream given up once is not waited for again.
    static bool givenUp[] = {false, false};
    // Streams given up by an earlier flush count as written and are skipped.
    bool written[] = {givenUp[0], givenUp[1]};
    // -1 never matches a byte count, so the first pass starts each stall clock.
    qint64 left[] = {-1, -1};
    QElapsedTimer sinceProgress[2];
    for (;;) {
        bool waiting = false;
        for (int i = 0; i < 2; ++i) {
            if (written[i])
                continue;
            written[i] = writers[i]->drain(10);
            const qint64 now = writers[i]->queuedBytes();
            if (now != left[i]) {
                left[i] = now;
                sinceProgress[i].start();
            }
            waiting = waiting || (!written[i] && !sinceProgress[i].hasExpired(stallMs));
        }
        if (!waiting)
            break;
    }
    for (int i = 0; i < 2; ++i)
        givenUp[i] = givenUp[i] || !written[i];
    kz_line_writer &out = *writers[0];
    if (error)
        *error = out.error();
    return !givenUp[0] && !out.failed();
}

// JSON text is already encoded, so only plain text is escaped.
void kz_cli_reporter::out(const QString &line)
{
    writeTo(STDOUT_FILENO, (m_json ? line : shown(line)) + QLatin1Char('\n'));
}

// In JSON, text is empty unless the file was refused, chip_type is null when refused, and chip_key
// appears only when accepted. In text mode a refused file shows only its file, size, checksum and
// result lines.
void kz_cli_reporter::info(const Info &info)
{
    const bool accepted = info.code == kz_result::Success;
    if (m_json) {
        JsonLine line("info");
        line.add("file", info.file)
            .add("size", static_cast<double>(info.size))
            .add("checksum", info.checksum)
            .add("result", info.code)
            .add("text", accepted ? QString() : info.text)
            .add("format", info.format)
            .add("chip_type", accepted ? QJsonValue(info.chipType) : QJsonValue(QJsonValue::Null));
        if (accepted)
            line.add("chip_key", info.chipKey);
        if (info.hasAddress)
            line.add("upgrade_address", static_cast<double>(info.upgradeAddress));
        line.add("usb", info.usb).add("uart", info.serial);
        out(line.text());
        return;
    }
    out(QStringLiteral("file: %1").arg(info.file));
    out(QStringLiteral("size: %1 bytes").arg(info.size));
    out(QStringLiteral("checksum: %1").arg(info.checksum));
    if (!accepted) {
        out(QStringLiteral("result: refused, code %1: %2").arg(codeText(info.code), info.text));
        return;
    }
    out(QStringLiteral("result: accepted"));
    out(QStringLiteral("format: %1").arg(info.format));
    out(QStringLiteral("chip type: %1").arg(info.chipType));
    out(QStringLiteral("chip key: %1").arg(hex(info.chipKey, 4)));
    if (info.hasAddress)
        out(QStringLiteral("upgrade address: %1").arg(hex(info.upgradeAddress, 8)));
    QStringList channels;
    if (info.usb)
        channels << QStringLiteral("usb");
    if (info.serial)
        channels << QStringLiteral("serial");
    out(QStringLiteral("channels: %1").arg(channels.join(QStringLiteral(", "))));
}

// In text mode the chips are indented under a "usb" heading, and the serial ports follow,
// unindented.
void kz_cli_reporter::list(const QList<Chip> &usb, const QList<Entry> &serial)
{
    if (m_json) {
        QJsonArray chips;
        for (const Chip &each : usb) {
            QJsonObject item;
            item.insert(QLatin1String("device"), each.device);
            item.insert(QLatin1String("port"), each.port);
            item.insert(QLatin1String("chip_type"), each.chipType);
            chips.append(item);
        }
        QJsonArray ports;
        for (const Entry &each : serial) {
            QJsonObject item;
            item.insert(QLatin1String("port"), each.first);
            item.insert(QLatin1String("description"), each.second);
            ports.append(item);
        }
        out(JsonLine("list").add("usb", chips).add("serial", ports).text());
        return;
    }
    out(QStringLiteral("usb"));
    for (const Chip &chip : usb)
        out(QStringLiteral("  %1  %2  port %3").arg(chip.device, chip.chipType, chip.port));
    for (const Entry &port : serial)
        out(QStringLiteral("%1  (%2)").arg(port.first, port.second));
}

void kz_cli_reporter::waiting(const QString &channel, bool loop, int waitSeconds,
                              const QString &filter)
{
    const QString where
        = filter.isEmpty() ? channel : QStringLiteral("%1 (device %2)").arg(channel, filter);
    // The JSON line carries no loop or wait fields, only the channel and the device filter.
    if (m_json) {
        JsonLine line("waiting");
        line.add("channel", channel);
        if (!filter.isEmpty())
            line.add("device", filter);
        out(line.text());
    } else if (loop) {
        note(QStringLiteral("waiting for chips on %1 (SIGINT or SIGTERM ends)").arg(where));
    } else {
        note(QStringLiteral("waiting up to %1 s for a chip on %2").arg(waitSeconds).arg(where));
    }
}

void kz_cli_reporter::online(const QString &channel, const QString &device, const QString &port,
                             const QString &chipType)
{
    if (!m_json) {
        note(QStringLiteral("online: %1").arg(device));
        return;
    }
    JsonLine line("online");
    line.add("channel", channel).add("device", device);
    if (!port.isEmpty())
        line.add("port", port);
    if (!chipType.isEmpty())
        line.add("chip_type", chipType);
    out(line.text());
}

void kz_cli_reporter::offline(const QString &channel, const QString &device)
{
    if (m_json)
        out(JsonLine("offline").add("channel", channel).add("device", device).text());
    else
        note(QStringLiteral("offline: %1").arg(device));
}

// -1 lets any first report pass progress()'s "going backwards" check.
void kz_cli_reporter::downloadStarted()
{
    m_percent = -1;
    m_step.clear();
    m_shownDecile = -1;
    m_shownStep.clear();
}

void kz_cli_reporter::progress(int percent, const QString &step)
{
    const int value = qMin(percent, 100);
    // Reports that go backwards, or repeat the same value and step, are dropped; 40 % "write"
    // after 42 % "write" is not shown.
    if (m_progress == Progress::None || value < m_percent || (value == m_percent && step == m_step))
        return;
    const bool newStep = step != m_step;
    m_percent = value;
    m_step = step;
    // Steps: the first report of each step only, also on a terminal, and
    // never dropped for a slow reader.
    if (m_progress == Progress::Steps && !newStep)
        return;
    // JSON progress lines may be dropped only in All mode; in Steps mode they are kept.
    if (m_json) {
        writeTo(STDOUT_FILENO,
                JsonLine("progress").add("percent", value).add("step", step).text()
                    + QLatin1Char('\n'),
                m_progress == Progress::All);
    } else if (m_progress == Progress::Steps) {
        note(QStringLiteral("progress %1 % %2").arg(m_percent, 3).arg(m_step));
    } else {
        progressLine(false);
    }
}

// On a terminal the bar is redrawn in place with "\r". The filled part is percent × 30 / 100, so
// 50 % gives 15 '#' and 15 '-'. Off a terminal the closing call does nothing.
void kz_cli_reporter::progressLine(bool last)
{
    if (m_tty) {
        const int filled = qMax(0, m_percent) * kBarWidth / 100;
        // The last one is the bar's end: never dropped.
        writeTo(STDERR_FILENO,
                QStringLiteral("\r[%1%2] %3 % %4   ")
                        .arg(QString(filled, QLatin1Char('#')),
                             QString(kBarWidth - filled, QLatin1Char('-')))
                        .arg(qMax(0, m_percent), 3)
                        .arg(shown(m_step))
                    + (last ? QStringLiteral("\n") : QString()),
                !last);
        return;
    }
    if (last)
        return;
    // A line at each step and at each 10 %, so that a log stays short.
    const int decile = m_percent / 10;
    if (decile == m_shownDecile && m_step == m_shownStep)
        return;
    m_shownDecile = decile;
    m_shownStep = m_step;
    writeTo(STDERR_FILENO,
            shown(QStringLiteral("progress %1 % %2").arg(m_percent, 3).arg(m_step))
                + QLatin1Char('\n'),
            true);
}

void kz_cli_reporter::result(int code, const QString &text, double seconds, const QString &file,
                             const QString &device, const QString &port, Reset reset)
{
    // The bar is closed with a newline before the result, but only if one was drawn (m_percent ≥
    // 0).
    if (m_tty && m_progress == Progress::All && m_percent >= 0)
        progressLine(true);
    if (m_json) {
        JsonLine line("result");
        line.add("code", code)
            .add("name", codeName(code, m_serial))
            .add("text", text)
            .add("seconds", static_cast<double>(qRound64(seconds * 1e6)) / 1e6)
            .add("device", device);
        if (!port.isEmpty())
            line.add("port", port);
        if (reset != Reset::NotAsked)
            line.add("reset", reset == Reset::Sent);
        out(line.text());
    } else if (code == 0) {
        // A reset not sent has a line of its own (resetNotSent()).
        out(QStringLiteral("success: %1 downloaded to %2 in %3 s: %4")
                .arg(file, device)
                .arg(seconds, 0, 'f', 2)
                .arg(text));
    } else {
        out(QStringLiteral("failed: %1 on %2, code %3: %4")
                .arg(file, device, codeText(code, m_serial), text));
    }
}

// Written only for --loop runs, at the end.
void kz_cli_reporter::summary(int downloads, int failed)
{
    if (m_json)
        out(JsonLine("summary").add("downloads", downloads).add("failed", failed).text());
    else
        out(QStringLiteral("downloads: %1, failed: %2").arg(downloads).arg(failed));
}
