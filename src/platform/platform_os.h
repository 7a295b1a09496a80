// What each operating system supplies to the run-time's shared files, which reach it only here.
// Each service has a file per system that defines its part: serial_posix.cpp (with serial_linux.cpp
// on Linux) and serial_windows.cpp, process_*.cpp, files_*.cpp.
#ifndef TAMSEL_PLATFORM_OS_H
#define TAMSEL_PLATFORM_OS_H

#include "runtime.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QSerialPort;

// ---------------------------------------------------------------------------------------------
// Serial line.

// The device of port n when no TAMSEL_COM<n> names one: /dev/ttyS<n-1>, or COM<n>.
std::string SystemPortPath(int port);
// The name the system and Qt know path's device by, so that every alias of one device compares
// equal: a link resolved to its device on POSIX; "COM12" as "\\.\COM12" on Windows.
QString SerialDeviceName(const std::string &path);
// Makes the open port exclusive under every name of its device. false: another program has it.
bool LockOpenedDevice(QSerialPort *serial);
// Throws away what the system has received on the line and not yet handed to Qt, without
// disturbing a read under way. false when the system refuses.
bool DiscardSystemInput(QSerialPort *serial);
// Whether the line takes bytes now, so that a write cannot fail for a full queue.
bool LineWritable(QSerialPort *serial);
enum DeviceKind {
    DEVICE_ABSENT,      // nothing that could be a serial line is there
    DEVICE_SYSTEM_PORT, // a port the system lists when its hardware is there
    DEVICE_OTHER,       // a line the system does not list (a pseudo-terminal): present
};
DeviceKind ExamineDevice(const QString &device);

// What a device the operator bound a port to is now. Only BINDING_SERIAL and BINDING_ABSENT are
// taken; the others are refused, each for a reason the operator is told.
enum BindingKind {
    BINDING_SERIAL,     // what udev makes for an adapter: on Linux a tty of a serial or pty slave
                        // driver under /dev, through any link, owned by root and nobody's
                        // controlling terminal; on Windows a COM port name
    BINDING_ABSENT,     // nothing is there now under /dev (an adapter unplugged, its link gone)
    BINDING_NOT_SERIAL, // anything else: a file, a FIFO, a disk, the console, a path elsewhere
    BINDING_NOT_ROOTS,  // a serial line not owned by root: a pseudo-terminal someone opened, or a
                        // terminal given to the user logged in on it
    BINDING_TERMINAL,   // a serial line that is a process's controlling terminal: a shell's, or a
                        // serial console with a login on it
    BINDING_CHANGED,    // what the open reached is not the device looked at (only from an open)
};

// One look at the device a path leads to, without opening it (opening a device may block or act
// on it): where the path leads, what is there by the rules for a binding, and which device it is.
struct DeviceLook {
    std::string node; // the path with every link resolved: what is opened
    BindingKind kind = BINDING_ABSENT;
    int systemError = 0; // why nothing could be looked at (ENOENT...), 0 otherwise
    unsigned long long numbers = 0, inode = 0, filesystem = 0; // st_rdev, st_ino, st_dev
    bool seen = false; // something was there: the three numbers are its own
    bool adapterOnly = false; // set by the caller: the open is for a binding, and so must find an
                              // adapter (on Linux, not a session's controlling terminal)
};
DeviceLook LookAtDevice(const std::string &path);

// A device opened for a line after one look at it: what QSerialPort opens in turn, and what keeps
// other programs off the device until this is destroyed.
class OpenedDevice {
  public:
    virtual ~OpenedDevice() = default;
    virtual QString QtName() const = 0;
};
struct DeviceOpening {
    int result = RT_ERR_OPEN_FAILED; // 0, RT_ERR_OPEN_FAILED, or RT_ERR_BUSY (held, no access)
    int systemError = 0;             // the open's errno: EACCES, EBUSY, ENOENT, ...; 0 when none
    BindingKind refusal = BINDING_SERIAL; // BINDING_CHANGED: the open reached another device
                                          // than the look saw; BINDING_TERMINAL: an adapterOnly
                                          // open found a session's terminal
    std::unique_ptr<OpenedDevice> device; // set when result is 0
};
// Opens exactly what look saw, never the path again, and checks that the handle is that device
// before any byte or line setting reaches it.
DeviceOpening OpenLookedAtDevice(const DeviceLook &look);

// A serial port the system lists, with what its hardware says of itself. The texts are planted:
// a USB adapter's descriptors are whatever it was programmed with.
struct SystemSerialPort {
    QString device; // as SerialDeviceName gives it: "/dev/ttyUSB0", "\\.\COM7"
    QString name;   // what the operator knows it by, and binds a port to: "/dev/ttyUSB0", "COM7"
    QString description;
    QString manufacturer;
    QString serialNumber;
    bool serialLess = false; // a USB device with no serial number: its by-id name is not its own
};
// The ports with hardware behind them, found without opening any: on Linux from sysfs below
// sysfs ("/sys"), each tty being devFolder's entry of its name ("/dev"); Windows asks its device
// manager and takes neither.
std::vector<SystemSerialPort> ListSystemSerialPorts(const QString &sysfs, const QString &devFolder);

// A link that names a serial device by what it is (maker, model, serial number) or where it is
// plugged in, and so keeps naming it when the device comes back under another name.
struct SerialLink {
    std::string link; // the link's path, byte for byte as the system has it
    QString device;   // the device it leads to, as SerialDeviceName gives it
};
// The links in folder whose devices are serial lines by the rules for a binding, by name; none
// where folder is empty.
std::vector<SerialLink> ListSerialLinks(const QString &folder);
// Where the system keeps such links: by what the device is (/dev/serial/by-id), and by the USB
// socket it is plugged into (/dev/serial/by-path); none on Windows.
QString SerialLinkFolder();
QString SerialSocketLinkFolder();

// ---------------------------------------------------------------------------------------------
// Process.

// Arranges for the system's requests to end the program (signals; on Windows a closed window,
// the end of the session, a console's Ctrl+C) to reach RequestTermination on the event loop's
// thread. false when that cannot be arranged.
bool InstallTerminationHandling();
// Sleeps the given time (above 0, at most 1e9 seconds) without dispatching events, or until the
// run-time is told to end.
void SleepUnlessEnding(double seconds);
// Makes standard output carry exactly the bytes written to it.
void SetUpStandardOutput();
// Whether a display to show panels on is named, where that can be known before Qt tries. When
// none is, it says on standard error what the operator must set.
bool DisplayNamed(const std::vector<std::string> &arguments);

// ---------------------------------------------------------------------------------------------
// Files: a path the run-time hands out or takes, in the system's encoding for file names.
QByteArray EncodePath(const QString &path);

#endif
