// Test seams of the run-time: a scripted line, the serial devices present, the system the diagnosis
// of a port reads, a message box hook, the program directory, panels. Only tests, fuzz targets and
// the benchmark include this; the program never does. All of it is defined in the library
// tamsel_stand_ins, which the program does not link; where a service lets a stand-in in, it is
// through an interface of platform_services.h (the diagnosis's, of port_diagnosis.h).
#ifndef TAMSEL_PLATFORM_RUNTIME_TESTING_H
#define TAMSEL_PLATFORM_RUNTIME_TESTING_H

#include <functional>
#include <string>
#include <vector>

// Puts a scripted byte source behind a port number instead of a device. While attached, opening
// the port always succeeds, the bytes fed are what GetInQLen/ComRdByte see, and what the program
// writes is collected (and handed to the responder, if one is set, as each ComWrt happens).
void AttachScriptedLine(int port);
void DetachScriptedLine(int port);
void FeedScriptedLine(int port, const std::string &bytes);
std::string TakeScriptedLineOutput(int port);
void SetScriptedLineResponder(int port, std::function<void(const std::string &written)> responder);

// The serial devices the port lists find present, in place of the system's: ports in place of the
// system's list of serial ports (name as the operator knows it, "COM7" or "/dev/ttyUSB0", and what
// the hardware says of itself), and the links in linkFolder in place of those in
// /dev/serial/by-id, until RestoreSerialDevices.
struct ListedSerialPort {
    std::string name;
    std::string description;
    std::string manufacturer;
    std::string serialNumber;
};
void StandInSerialDevices(const std::vector<ListedSerialPort> &ports, const std::string &linkFolder);
// The same from a small tree a test made in the system's place, read as the system's is read:
// sysfsRoot for /sys (class/tty/<name>/device leading to a USB interface below a device folder
// with idVendor, product, manufacturer and, unless the adapter has none, serial), devFolder for
// /dev (an entry per tty name, a link to the line that stands for it), and byIdFolder and
// byPathFolder for /dev/serial/by-id and /dev/serial/by-path, until RestoreSerialDevices.
void StandInSerialTree(const std::string &sysfsRoot, const std::string &devFolder,
                       const std::string &byIdFolder, const std::string &byPathFolder);
void RestoreSerialDevices();

// Runs between at each open of a device, after the serial service has looked at it and before it
// opens what it looked at, with the device looked at (links resolved): the moment another user
// would change a link or a device node. An empty function ends it.
void StandInBetweenLookAndOpen(std::function<void(const std::string &looked)> between);

// A stand-in for what the diagnosis of a port that cannot be opened reads beyond the device (Linux
// only): a small root, made in the folder root (which must exist), with root/proc/<pid>/comm for
// each process named, root/sys/bus/usb/devices with a USB serial adapter (a CH340) that has no
// tty when adapterWithoutTty, and root/etc/group with the lines of groups, read in place of the
// group database; until RestoreDiagnosisSystem. The real /proc still shows which process holds a
// device; under the stand-in root none does.
struct StandInSystem {
    std::vector<std::string> processes; // the names of the processes running: "brltty"
    bool adapterWithoutTty = false;
    std::string groups; // "dialout:x:20:nobody\n"
};
void StandInDiagnosisSystem(const std::string &root, const StandInSystem &system);
void RestoreDiagnosisSystem();

// With a hook set, MessagePopup calls it instead of showing a modal box and returns at once.
// Pass an empty function to show real boxes again.
void SetPopupHook(std::function<void(const std::string &title, const std::string &text)> hook);

// Makes GetProjectDir report dir instead of the executable's directory, so that each test runs the
// program with a TAMSEL.INI of its own. The panel resource is still looked up beside the
// executable. An empty dir restores the executable's directory.
void OverrideProjectDir(const std::string &dir);

// ---------------------------------------------------------------------------------------------
// Panels: what a test needs to act as the operator without a mouse. Widgets returned here belong
// to the run-time; drive them (QTest keys and clicks, close()) but never delete them.

class QWidget;

// The window of a loaded panel, or nullptr when the handle names none.
QWidget *PanelWidget(int panel);
// The widget that realises a control (hidden for a timer control), or nullptr when the panel or
// the control does not exist.
QWidget *ControlWidget(int panel, int control);
// Reads back what SetCtrlAttribute set: ATTR_DIMMED as 1 or 0, ATTR_ON_COLOR (status lamps only)
// as 0xRRGGBB. 0, or RT_ERR_ARGUMENT for a bad handle, control, attribute or null value.
int GetCtrlAttribute(int panel, int control, int attribute, int *value);
// Chooses the panel's menu command bound to callbackName as the operator would; its callback has
// run when this returns 0. RT_ERR_ARGUMENT when the panel has no such command or it is dimmed.
int TriggerMenuCommand(int panel, const char *callbackName);

#endif
