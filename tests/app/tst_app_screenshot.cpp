// Screenshot of the main window after a whole download on the simulated USB
// chip, grabbed offscreen. With KZ_SCREENSHOT_FILE set, the picture is saved
// there as PNG (the "kz_screenshot" target writes docs/mainwindow.png).

#include "kz_app_fixtures.h"
#include "kz_app_window_main.h"
#include "kz_demo_files.h"
#include "kz_file_edit.h"
#include "kz_gui_fixture.h"
#include "kz_lineedit.h"
#include "kz_progress_bar.h"
#include "kz_result.h"
#include "kz_sim_usb_chip.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QtTest>

namespace {
QString g_simDir;
}

class tst_app_screenshot : public QObject
{
    Q_OBJECT

private slots:
    void grabAfterDownload()
    {
        kz_app_fixtures::clearWindowSettings();
        KZ_GuiFixture gui;

        // The name field shows the chosen file's path: the demo's flash image
        // in the firmware folder of the short simulation directory, as the
        // demo has it.
        const QString folder = g_simDir + QStringLiteral("/firmware");
        QVERIFY(kz_demo_files::write(folder));
        const QString path = folder + QLatin1Char('/') + QLatin1String(kz_demo_files::usbFileName);

        kz_sim_usb_chip chip(g_simDir, 'E');
        QVERIFY(chip.start());

        MainWindow window;
        window.setShutdownWaitMs(0);
        window.show(); // at its default size
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel()->text(), QStringLiteral("在线"), 20000);
        window.fileEdit()->fileDroped(path);
        QCOMPARE(window.fileEdit()->getErrorCode(), int(kz_result::Success));
        QCOMPARE(window.fileEdit()->fileNameEdit()->text(), path);
        window.downloadButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.centralWidget()->isEnabled()
                                     && window.progressBar()->labelText()
                                         == QStringLiteral("下载成功"),
                                 60000);
        KZ_GuiFixture::settle(100);

        const QImage image = window.grab().toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.width() >= 651);
        // Not a blank picture: the green bar is in it.
        bool green = false;
        for (int y = 0; y < image.height() && !green; ++y)
            for (int x = 0; x < image.width() && !green; ++x)
                green = image.pixelColor(x, y) == QColor(0, 128, 0);
        QVERIFY(green);
        QVERIFY(gui.boxes().isEmpty());

        const QString out = QString::fromLocal8Bit(qgetenv("KZ_SCREENSHOT_FILE"));
        if (!out.isEmpty()) {
            QDir().mkpath(QFileInfo(out).absolutePath());
            QVERIFY(image.save(out, "PNG"));
        }
    }
};

int main(int argc, char **argv)
{
    return kz_runWindowTest<tst_app_screenshot>(argc, argv, QStringLiteral("/tmp/kzdemo-XXXXXX"),
                                                &g_simDir);
}

#include "tst_app_screenshot.moc"
