// The anchor of the write turnaround: a bare QSerialPort program driven by readyRead alone. It
// writes the 9-byte timer write the program sends ("TA0019" + "5F" + CR: 2.5 s to the aspiration
// timer), waits for the unit's 3-byte acknowledgement ("T$" + CR), and writes again at once,
// COUNT times, so that the unit's own time stamps show the turnaround between its answer and
// the next command.
//
// Usage: bare-serial PORT COUNT   (PORT as QSerialPort names it: COM2, /dev/pts/3)
#include <QCoreApplication>
#include <QSerialPort>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

const char COMMAND[] = "TA00195F\r";
const char ACKNOWLEDGEMENT[] = "T$\r";
// Far beyond what COUNT exchanges at 9600 baud take: a unit that stops answering ends the run.
const int GIVE_UP_MS = 60000;

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    const int count = argc == 3 ? atoi(argv[2]) : 0;
    if (count <= 0) {
        fprintf(stderr, "usage: bare-serial PORT COUNT\n");
        return 2;
    }
    QSerialPort port(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(QSerialPort::Baud9600);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    if (!port.open(QIODevice::ReadWrite)) {
        fprintf(stderr, "bare-serial: %s: %s\n", argv[1], qPrintable(port.errorString()));
        return 1;
    }
    int acknowledged = 0;
    QByteArray received;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        received += port.readAll();
        if (!received.endsWith('\r'))
            return;
        if (received != ACKNOWLEDGEMENT) {
            fprintf(stderr, "bare-serial: answer %s\n", received.toHex().constData());
            QCoreApplication::exit(1);
            return;
        }
        received.clear();
        if (++acknowledged == count)
            QCoreApplication::exit(0);
        else
            port.write(COMMAND);
    });
    QTimer::singleShot(GIVE_UP_MS, [] {
        fprintf(stderr, "bare-serial: no answer\n");
        QCoreApplication::exit(1);
    });
    port.write(COMMAND);
    const int result = QCoreApplication::exec();
    printf("acknowledged %d\n", acknowledged);
    return result;
}
