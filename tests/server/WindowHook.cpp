// Loaded into korvel with LD_PRELOAD by the end-to-end tests, which cannot
// reach an offscreen window: SIGUSR1 closes the active modal window (a
// message box answers with its escape button), SIGUSR2 closes the main
// window; every 50 ms the visible top-level windows are listed, one
// "title|modal" line each, in the file $KORVEL_WINDOW_REPORT.

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QMainWindow>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int wakeup[2] = {-1, -1};

void onSignal(int sig)
{
    const char c = char(sig);
    [[maybe_unused]] ssize_t n = write(wakeup[1], &c, 1);
}

void handle(char sig)
{
    if (sig == SIGUSR1) {
        if (QWidget* w = QApplication::activeModalWidget())
            w->close();
    } else if (sig == SIGUSR2) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && !w->isModal() && qobject_cast<QMainWindow*>(w)) {
                w->close();
                break;
            }
        }
    }
}

void report()
{
    const QString path = qEnvironmentVariable("KORVEL_WINDOW_REPORT");
    if (path.isEmpty())
        return;
    QByteArray text;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            text += w->windowTitle().toUtf8() + "|" + (w->isModal() ? "modal" : "main") + "\n";
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(text);
        file.commit();
    }
}

void install()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    if (pipe2(wakeup, O_CLOEXEC | O_NONBLOCK) < 0)
        return;
    auto* notifier = new QSocketNotifier(wakeup[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char c;
        while (read(wakeup[0], &c, 1) == 1)
            handle(c);
    });
    signal(SIGUSR1, onSignal);
    signal(SIGUSR2, onSignal);
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, report);
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
