// The built-in loader images: the set the application loads from ":/loader/",
// how the USB controller sees each one, and that the checked-in files are
// what their generator makes.

#include "kz_format_loader.h"
#include "kz_result.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class tst_app_loaders : public QObject
{
    Q_OBJECT

    static QByteArray resource(const QString &name)
    {
        // A file missing from the resources gives an empty array, which builtinSet reads as
        // absent.
        QFile file(QStringLiteral(":/loader/") + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    // container tells whether the file unpacks as a kz_format_loader container; tag is what the
    // sent loader's first line must name; the two uart files of ko25 and ko78 must be absent.
    void builtinSet_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("container");
        QTest::addColumn<QString>("tag");

        QTest::newRow("zy66 usb") << "zy66loader.enc" << true << false << "zy66 usb";
        QTest::newRow("ko48 usb") << "ko48loader.bin" << true << true << "ko48 usb";
        QTest::newRow("ko25 usb") << "ko25loader.bin" << true << true << "ko25 usb";
        QTest::newRow("ko78 usb") << "ko78loader.bin" << true << false << "ko78 usb";
        QTest::newRow("zy66 uart") << "zy66Serialloader.enc" << true << false << "zy66 uart";
        QTest::newRow("ko48 uart") << "ko48Serialloader.enc" << true << false << "ko48 uart";
        QTest::newRow("ko25 uart") << "ko25Serialloader.enc" << false << false << "";
        QTest::newRow("ko78 uart") << "ko78Serialloader.enc" << false << false << "";
    }

    void builtinSet()
    {
        QFETCH(QString, name);
        QFETCH(bool, present);
        QFETCH(bool, container);
        QFETCH(QString, tag);

        const QByteArray image = resource(name);
        QCOMPARE(!image.isEmpty(), present);
        if (!present)
            return;

        // What the USB controller sends: the container's loader, or the
        // bytes as they are when they do not read as a container.
        kz_format_loader reader;
        const int ret = reader.unpackage(image);
        // Mirrors the USB controller's choice: the unpacked loader on success, else the raw file
        // bytes.
        const QByteArray sent = ret == kz_result::Success ? reader.getLoader() : image;
        QCOMPARE(ret == kz_result::Success, container);
        if (!container)
            QVERIFY(ret != kz_result::FutureVersion);
        QVERIFY(sent.startsWith("KZ stand-in loader " + tag.toLatin1() + "\n"));
        if (container) {
            // The unpacked loader is shorter than its container and carries the loader flag.
            QVERIFY(sent.size() < image.size());
            QVERIFY(reader.getLoaderFlag());
            QCOMPARE(reader.getVersionText(), QStringLiteral("standin-1.0"));
        }
    }

    void generatorReproducesFiles()
    {
        const QString python = QStandardPaths::findExecutable("python3");
        if (python.isEmpty())
            QSKIP("python3 not available");
        QTemporaryDir out;
        QVERIFY(out.isValid());
        QProcess gen;
        // Runs make_loaders.py from KZ_LOADER_DIR with the temporary directory as output, allowing
        // 30 seconds.
        gen.start(python, {QStringLiteral(KZ_LOADER_DIR "/make_loaders.py"), out.path()});
        QVERIFY(gen.waitForFinished(30000));
        QCOMPARE(gen.exitCode(), 0);

        const QStringList made = QDir(out.path()).entryList(QDir::Files, QDir::Name);
        // Six files, the same six that builtinSet expects to be present.
        QCOMPARE(made.size(), 6);
        for (const QString &name : made) {
            QFile file(out.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Each generated file must be byte-for-byte the resource of the same name.
            QVERIFY2(file.readAll() == resource(name), qPrintable(name));
        }
    }
};

QTEST_GUILESS_MAIN(tst_app_loaders)
#include "tst_app_loaders.moc"
