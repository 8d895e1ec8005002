#include "kz_settings_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
int modeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int(st.st_mode & 07777);
}
} // namespace

class tst_common_settings_file : public QObject
{
    Q_OBJECT
private slots:
    void ownerOnly_data();
    void ownerOnly();
};

// Under the usual umask: a new file, one of the user's made from the umask
// or opened to the group, and one the user made stricter. A mode of -1 is no
// file at first; the folder is made as well.
void tst_common_settings_file::ownerOnly_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("new file, new folder") << -1 << 0600;
    QTest::newRow("0644") << 0644 << 0600;
    QTest::newRow("0640") << 0640 << 0600;
    QTest::newRow("0755") << 0755 << 0600;
    QTest::newRow("0600") << 0600 << 0600;
    QTest::newRow("0400 stays") << 0400 << 0400;
}

void tst_common_settings_file::ownerOnly()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("config/TK38_DFU/tool.conf");
    if (before >= 0) {
        QVERIFY(QDir().mkpath(dir.filePath("config/TK38_DFU")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("[Service]\nApiSecret=s3cr3t\n") > 0);
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
    }
    const mode_t old = ::umask(022);
    QSettings::Status status = QSettings::NoError;
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue("Channel", "USB");
        status = kz_settings_file::sync(settings);
    }
    ::umask(old);
    QCOMPARE(modeOf(path), after);
    // Written wherever the mode lets its owner write (root writes even 0400).
    if (after & 0200 || ::geteuid() == 0) {
        QCOMPARE(status, QSettings::NoError);
        QSettings settings(path, QSettings::IniFormat);
        QCOMPARE(settings.value("Channel").toString(), QStringLiteral("USB"));
        if (before >= 0)
            QCOMPARE(settings.value("Service/ApiSecret").toString(), QStringLiteral("s3cr3t"));
    }
}

QTEST_GUILESS_MAIN(tst_common_settings_file)
#include "tst_common_settings_file.moc"
