#ifndef KZ_QUIT_SIGNALS_H
#define KZ_QUIT_SIGNALS_H

#include <QList>
#include <QObject>

#include <signal.h>
#include <utility>
#include <vector>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (logout or shutdown, Ctrl+C, the terminal
// closed) as a Qt signal of the thread that made the object, so that the
// process can end the way its window's close button ends it. The handler only
// writes the signal's number to a non-blocking pipe; a socket notifier reads
// it in the event loop. The handling starts when the object is made, which
// may be before the application object (first thing in main, so that no
// signal of the start kills the process); the notifier is made then too when
// the application object exists, else by watch(). A signal that arrives
// before the loop runs waits in the pipe. A signal ignored when the object is
// made (nohup) stays ignored. One object at a time; the previous handling
// comes back when it goes.
//
// While it lives it also catches SIGXFSZ with a handler that does nothing, so
// that a write past the file-size limit (ulimit -f) fails with EFBIG, as on a
// full disk, instead of ending the process.
class kz_quit_signals : public QObject
{
    Q_OBJECT
public:
    explicit kz_quit_signals(QObject *parent = nullptr);
    ~kz_quit_signals() override;

    // The signals handled, in the order they are installed.
    static QList<int> signalNumbers();
    // Makes the notifier that reads the pipe, in this thread, once the
    // application object exists; nothing when it is there already.
    void watch();
    // True when the pipe and the notifier are in place.
    bool isActive() const { return m_notifier != nullptr; }

signals:
    void quitRequested(int signalNumber);

private slots:
    void readPipe();

private:
    // Installs handler for signalNumber unless the signal is ignored, keeping
    // the handling before in m_previous.
    void handle(int signalNumber, void (*handler)(int));

    int m_fds[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    // The signals handled here and the handling each had before.
    std::vector<std::pair<int, struct sigaction>> m_previous;
};

#endif // KZ_QUIT_SIGNALS_H
