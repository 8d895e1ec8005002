/*
 * Checks the compiled Chinese translation resource entry by entry. initTestCase loads it once into
 * one QTranslator, and each data row looks up a context and source pair and compares the result.
 * An empty expected string means the file holds no entry for that pair, because
 * QTranslator::translate returns an empty string when nothing matches. Some rows use the same
 * source text under another context, or the same text with and without a trailing space, to show
 * that lookup is exact per context and per character.
 */
#include <QTranslator>
#include <QtTest>

// The compiled translation resource gives each class's texts in its context.
class tst_framework_translation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void entries_data();
    void entries();

private:
    // Loaded once and shared by every row, so a load failure stops the whole test case at
    // initTestCase.
    QTranslator m_translator;
};

void tst_framework_translation::initTestCase()
{
    // A path starting with ":/" reads from the resources built into the executable, not from disk.
    QVERIFY(m_translator.load(QStringLiteral(":/qm/framework_chinese.qm")));
}

void tst_framework_translation::entries_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("chinese"); // empty: no translation

    QTest::newRow("window language") << "KZ_MainWindow"
                                     << "Language(&L)"
                                     << "语言(&L)";
    QTest::newRow("window help") << "KZ_MainWindow"
                                 << "Help(&H)"
                                 << "帮助(&H)";
    QTest::newRow("window about") << "KZ_MainWindow"
                                  << "About(&A)"
                                  << "关于(&A)";
    QTest::newRow("window document") << "KZ_MainWindow"
                                     << "Document(&H)"
                                     << "文档(&H)";
    QTest::newRow("window ERROR") << "KZ_MainWindow"
                                  << "ERROR"
                                  << "错误";
    QTest::newRow("window WARNING") << "KZ_MainWindow"
                                    << "WARNING"
                                    << "警告";
    // A menu text in the window's context that has no entry, so the lookup yields an empty string.
    QTest::newRow("window update") << "KZ_MainWindow"
                                   << "Check For Update(&U)"
                                   << "";
    QTest::newRow("chooser file") << "kz_file_edit"
                                  << "File:"
                                  << "文件：";
    QTest::newRow("chooser checksum") << "kz_file_edit"
                                      << "CheckSum:"
                                      << "校验码：";
    QTest::newRow("chooser open") << "kz_file_edit"
                                  << "Open"
                                  << "打开";
    QTest::newRow("chooser save") << "kz_file_edit"
                                  << "Save"
                                  << "保存";
    QTest::newRow("chooser save failed") << "kz_file_edit"
                                         << "Error: Failed to save file, retry please."
                                         << "错误：保存文件失败，请重试。";
    QTest::newRow("chooser select") << "kz_file_edit"
                                    << "Error: Select File (%1)."
                                    << "错误：请选择（%1）文件。";
    QTest::newRow("chooser not regular") << "kz_file_edit"
                                         << "Error: Not a regular file (%1)."
                                         << "错误：（%1）不是普通文件。";
    QTest::newRow("chooser saved") << "kz_file_edit"
                                   << "File saved:%1%2"
                                   << "文件保存成功，文件保存在：%1%2";
    QTest::newRow("chooser password") << "kz_file_edit"
                                      << "Invalid password!"
                                      << "";
    // The about box texts live in their own context, separate from the window's.
    QTest::newRow("about close") << "KZ_ABOUT"
                                 << "Close"
                                 << "关闭";
    QTest::newRow("about built") << "KZ_ABOUT"
                                 << "Built on "
                                 << "";
    // Same source as "window ERROR", but in another context, so no entry is found.
    QTest::newRow("dialog ERROR") << "kz_dialog"
                                  << "ERROR"
                                  << "";
    QTest::newRow("progress") << "KZ_progressDialog"
                              << "Downloading..."
                              << "";
    QTest::newRow("file read") << "KZ_File"
                               << "ERROR: Failed to read data from file(%1), file size=%2, "
                                  "length of data=%3"
                               << "错误：从文件(%1)读取数据失败，文件大小=%2，数据长度=%3";
    QTest::newRow("file not regular") << "KZ_File"
                                      << "ERROR: Not a regular file(%1)"
                                      << "错误：(%1)不是普通文件";
    QTest::newRow("package name length") << "KZ_PACKAGE_ZIP"
                                         << "ERROR: File name(%1) length(%2) > (%3)!"
                                         << "错误：文件名(%1)长度(%2) > (%3)！";
    QTest::newRow("serial open") << "kz_serial_port"
                                 << "ERROR: device is not opened"
                                 << "错误：设备未打开";
    // Source texts with a trailing space keep it.
    QTest::newRow("serial crc") << "kz_serial_port"
                                << "ERROR: Failed to query CRC, error code=%1 "
                                << "错误：获取数据校验码失败，错误号=%1";
    // Without the trailing space the source no longer matches the entry above it, so the result is
    // empty.
    QTest::newRow("serial crc no space") << "kz_serial_port"
                                         << "ERROR: Failed to query CRC, error code=%1"
                                         << "";
    QTest::newRow("serial key") << "kz_serial_port"
                                << "ERROR: Failed to burn chip key, wrong "
                                   "device ack data[%1 - %2]"
                                << "错误：烧写芯片KEY失败，设备应答数据错误[%1-%2]";
    QTest::newRow("serial unused") << "kz_serial_port"
                                   << "ERROR: Init device timeout"
                                   << "错误：初始化设备超时";
    // Ends in a space like "serial crc", yet has no entry.
    QTest::newRow("serial buffer") << "kz_serial_port"
                                   << "ERROR: failed to query buffer size, error code=%1 "
                                   << "";
    // The window's language menu text, looked up in the serial port context, finds nothing.
    QTest::newRow("other context") << "kz_serial_port"
                                   << "Language(&L)"
                                   << "";
}

void tst_framework_translation::entries()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, chinese);
    // Every source and context here is plain ASCII, so toLatin1 passes them through unchanged to
    // the char-based lookup.
    const QString got
        = m_translator.translate(context.toLatin1().constData(), source.toLatin1().constData());
    QCOMPARE(got, chinese);
}

QTEST_GUILESS_MAIN(tst_framework_translation)
#include "tst_framework_translation.moc"
