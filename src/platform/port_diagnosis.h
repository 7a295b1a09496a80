// Why a port's device cannot be opened, and why the unit behind an open port does not answer: the
// words the serial service hands the status lines, with what the operator can do about each.
//
// Each system supplies the open's diagnosis in a file of its own (port_diagnosis_linux.cpp,
// port_diagnosis_windows.cpp); the reply causes' words are shared (port_diagnosis.cpp).
#ifndef TAMSEL_PLATFORM_PORT_DIAGNOSIS_H
#define TAMSEL_PLATFORM_PORT_DIAGNOSIS_H

#include <string>
#include <vector>

// The device opened, but another opener holds the lock this program takes on it (flock on Linux,
// a named lock per port on Windows). Not a system error code.
enum { OPEN_ERROR_HELD = -1 };

// The system's error for an open QSerialPort refused, as DiagnoseOpenFailure takes it: Qt keeps
// none. On Linux the serial line opens and checks the device itself and keeps that open's errno;
// Qt only opens the checked descriptor again, and a second open would learn nothing more: 0. On
// Windows the line hands Qt the port's name and Qt's open is the first: the port is opened once
// more, as QSerialPort opens it, to ask the system, and closed at once.
int RefusedOpenError(const std::string &path);

// Why the device at path could not be opened, given the open's error (as the serial line kept it,
// or RefusedOpenError), and what to do: "not present", "no permission: …", "in use by …". "" when
// nothing beyond "could not be opened" can be said. The words may carry planted text (a program's
// name): the panels show them as plain text.
std::string DiagnoseOpenFailure(const std::string &path, int systemError);

// Linux: the lock files of the UUCP convention that QSerialPort, minicom and the like keep for the
// device node ("LCK..ttyUSB0", the path below /dev with '/' as '_'), one in each folder they may
// use, in the order QSerialPort takes the first it can. The serial line locks the device with the
// first usable one; the diagnosis reads the holder's pid from whichever is there.
std::vector<std::string> DeviceLockFiles(const std::string &node);

// The words for a reply cause of runtime.h (REPLY_*); "" for REPLY_ANSWERED and unknown causes.
std::string ReplyCauseText(int cause);

// Where the diagnosis reads what the system knows beyond the device itself: the processes (their
// names, which of them is brltty), the USB devices in sysfs, and the group database. The system
// itself, or a test's stand-in.
class DiagnosisSystem {
  public:
    virtual ~DiagnosisSystem() = default;
    // The folder under which /proc and /sys are read: "" for the system's own.
    virtual std::string Root() const = 0;
    // Group gid as the group database lists it: its name and the accounts listed as members.
    // false when the database has no such group.
    virtual bool LookUpGroup(unsigned gid, std::string *name,
                             std::vector<std::string> *members) const = 0;
};
// Puts system in place of the real one until called with null; it must outlive its use.
void UseDiagnosisSystem(const DiagnosisSystem *system);

#endif
