// Tamsel under watch: the program itself (TamselMain) with an event filter that sees its panel
// paint. It prints "shown <ns>" and "green <ns>" (first_paint.h): the main panel's first paint
// and the first paint with all three lamps green, and ends there; and "cpu <ns>", its processor
// time as of the first paint. The benchmark starts it on
// Linux, and the check under Wine beside Tamsel.exe.
#include "Tamsel.h"
#include "first_paint.h"
#include "runtime.h"
#include "runtime_testing.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>

namespace {

bool AllLampsGreen() {
    for (int lamp : {ASPIRATION_LAMP, DELAY_LAMP, WASH_LAMP}) {
        int colour = 0;
        if (GetCtrlAttribute(MainPanelHandle, lamp, ATTR_ON_COLOR, &colour) != 0 ||
            colour != VAL_GREEN)
            return false;
    }
    return true;
}

// Sees every paint event of the program. The wash lamp is the last to turn green, so its first
// paint with all three lamps green is the moment the operator sees three green rows.
class StartupWatch : public QObject {
  public:
    long long shownNs = 0;
    long long cpuNs = 0;
    long long greenNs = 0;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Paint || MainPanelHandle <= 0)
            return false;
        QWidget *panel = PanelWidget(MainPanelHandle);
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!panel || !widget || widget->window() != panel)
            return false;
        if (shownNs == 0) {
            shownNs = FirstPaintClockNs();
            cpuNs = ProcessCpuNs();
        }
        if (greenNs == 0 && widget == ControlWidget(MainPanelHandle, WASH_LAMP) &&
            AllLampsGreen()) {
            greenNs = FirstPaintClockNs();
            QuitUserInterface(0);
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[]) {
    // The watch must be in place before the window exists; TamselMain's own start of the
    // run-time then finds it started and changes nothing.
    if (InitCVIRTE(nullptr, argv, nullptr) == 0)
        return 1;
    StartupWatch watch;
    qApp->installEventFilter(&watch);
    const int result = TamselMain(argc, argv);
    printf("shown %lld\ncpu %lld\ngreen %lld\n", watch.shownNs, watch.cpuNs, watch.greenNs);
    return result;
}
