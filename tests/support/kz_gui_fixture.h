#ifndef KZ_GUI_FIXTURE_H
#define KZ_GUI_FIXTURE_H

// Header-only helper for GUI tests (needs Qt5::Widgets in the test): answers
// every modal dialog as soon as it runs and records the message boxes it
// closed (icon, text, title). Other dialogs (file dialogs, password prompts)
// go to a handler the test sets; without one, or when it returns false, they
// are rejected.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <functional>

class KZ_GuiFixture
{
public:
    struct Box
    {
        QMessageBox::Icon icon;
        QString text;
        QString title;
    };
    // Called with each modal widget that is not a message box; returns true
    // when it has dealt with it.
    using Handler = std::function<bool(QWidget *modal)>;

    explicit KZ_GuiFixture(int intervalMs = 5)
    {
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // The button pressed in a message box that offers it (default Ok, else
    // the box's escape or default button).
    void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }

    const QList<Box> &boxes() const { return m_boxes; }
    int dialogsHandled() const { return m_dialogs; }
    void clear()
    {
        m_boxes.clear();
        m_dialogs = 0;
    }

    // Processes events until `count` boxes were recorded or the time is up.
    bool waitForBoxes(int count, int timeoutMs = 5000)
    {
        return waitFor([&] { return m_boxes.size() >= count; }, timeoutMs);
    }

    // Both sleep while no event is pending (a tick of their own wakes them
    // at least every few milliseconds), instead of polling the event queue.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        QTimer tick;
        tick.start(kTickMs);
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // Processes events for a while (lets queued calls and nested loops run).
    static void settle(int ms = 50)
    {
        QElapsedTimer timer;
        timer.start();
        QTimer tick;
        tick.start(kTickMs);
        while (timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }

private:
    static constexpr int kTickMs = 5;

    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            m_boxes.append({box->icon(), box->text(), box->windowTitle()});
            QAbstractButton *button = box->button(m_answer);
            if (!button)
                button = box->escapeButton();
            if (!button)
                button = box->defaultButton();
            if (button)
                button->click();
            else
                box->done(0);
            return;
        }
        ++m_dialogs;
        if (m_handler && m_handler(modal))
            return;
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    }

    QTimer m_timer;
    Handler m_handler;
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;
    QList<Box> m_boxes;
    int m_dialogs = 0;
};

#endif // KZ_GUI_FIXTURE_H
