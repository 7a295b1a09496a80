// The anchor of the start-up figures: a bare Qt Widgets window that shows, prints "shown <ns>"
// (first_paint.h) at its first paint, and ends.
#include "first_paint.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow : public QWidget {
  public:
    long long shownNs = 0;

  protected:
    void paintEvent(QPaintEvent *) override {
        if (shownNs != 0)
            return;
        shownNs = FirstPaintClockNs();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
};

} // namespace

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    BareWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.show();
    const int result = QApplication::exec();
    printf("shown %lld\n", window.shownNs);
    return window.shownNs != 0 ? result : 1;
}
