// The anchor of the start-up figures: a bare Qt Widgets window that shows, prints "shown <ns>"
// and "cpu <ns>" (first_paint.h) as of its first paint, and ends. With --text it shows one line of
// text, and so loads the fonts as every window with text must.
#include "first_paint.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow : public QWidget {
  public:
    long long shownNs = 0;
    long long cpuNs = 0;

  protected:
    void paintEvent(QPaintEvent *) override {
        if (shownNs != 0)
            return;
        shownNs = FirstPaintClockNs();
        cpuNs = ProcessCpuNs();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
};

} // namespace

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    BareWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    if (argc > 1 && QByteArray(argv[1]) == "--text")
        (new QLabel(QStringLiteral("Communication setup"), &window))->move(10, 10);
    window.show();
    const int result = QApplication::exec();
    printf("shown %lld\ncpu %lld\n", window.shownNs, window.cpuNs);
    return window.shownNs != 0 ? result : 1;
}
