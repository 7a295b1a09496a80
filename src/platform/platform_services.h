// What the run-time's services offer one another; the domain code never includes this.
//
// The services stand in layers: the event loop and process, and the program directory; the serial
// line; the panels; the message boxes. Each calls only those below it. A service below learns of
// one above only through a hook the one above registers (the loop asks the serial line whether
// input waits, the serial line tells the panels that the status port changed). Where a service
// gets something from outside the program (the devices present, the program's directory) or
// hands it out (message boxes), the source or sink is an interface with the system's own as the
// default, so that another may be put in its place.
#ifndef TAMSEL_PLATFORM_SERVICES_H
#define TAMSEL_PLATFORM_SERVICES_H

#include <QString>

#include <string>
#include <vector>

class QWidget;

// ---------------------------------------------------------------------------------------------
// Event loop and process.

// Registers check, which ProcessSystemEvents asks before it sleeps: while it says true, input is
// waiting that no event will announce again, and a poller is about to take it.
void SetInputWaitingCheck(bool (*check)());

// True once QuitUserInterface has told the running loop to end, while no ProcessSystemEvents is
// under way: the loop is only finishing the round it is in. A timer tick there would start work
// nobody waits for (a first contact after a signal); inside a poll the ticks still count down the
// reply timeout of the exchange that is finishing.
bool LoopEnding();

// Marks the run-time as ending; safe in a signal handler and from any thread.
void MarkTerminating();
// The shared part of ending on request, on the loop's thread: quits the loop and dismisses open
// boxes. false when an earlier request is still outstanding (the program is held somewhere); the
// caller then ends the process at once.
bool RequestTermination();

// ---------------------------------------------------------------------------------------------
// Program directory.

// Where GetProjectDir finds the program's directory: the executable's, unless another source is
// in use.
class ProjectDirSource {
  public:
    virtual ~ProjectDirSource() = default;
    // The directory in the system's encoding of path names; empty when it is not known.
    virtual QByteArray ProjectDir() const = 0;
};
// Puts source in place of the executable's directory until called with null; it must outlive its
// use. The panel resource is still looked up beside the executable.
void UseProjectDirSource(const ProjectDirSource *source);

// ---------------------------------------------------------------------------------------------
// Serial line.

// What the system knows of the device behind a port. The texts come from the device itself (a
// USB adapter's descriptors) or the system, so they are planted text: shown plain and bounded.
struct PortDeviceInfo {
    bool present = false; // a character device is there, with hardware behind it where the
                          // system lists such ports; a scripted line is always present
    QString description;  // for a USB adapter: what it calls itself, its maker, its serial
    QString manufacturer; // number; empty when unknown
    QString serialNumber;
};

// A serial device present that no port of a port list stands for: one the operator may bind a
// port to.
struct OtherSerialDevice {
    std::string binding;  // what a port is bound to: the link, or the device's own name
    QString name;         // the device as the operator knows it: "/dev/ttyUSB0", "COM7"
    QString linkName;     // the link's own name ("usb-FTDI_FT232R_USB_UART_A600XYZ-if00-port0")
    PortDeviceInfo info;  // what it says of itself
    bool keptBySocket = false; // a USB adapter with no serial number, whose name in by-id another
                               // of its kind shares: bound by the USB socket it is plugged into
                               // (its /dev/serial/by-path link), and found only there
};
// The device a port bound to another stands for once unbound: its own.
struct OwnPortDevice {
    int port;
    std::string path; // as ComPortDevice would give it unbound
    PortDeviceInfo info;
};
// What a port list shows: ports 1 to count, in port order; the own devices of those bound to
// another, in port order; then the serial devices present that none of them stands for, those
// with a link that names them by what they are first, by the link's name. All come from one
// listing of the system's ports.
struct PortListDevices {
    std::vector<PortDeviceInfo> ports;
    std::vector<OwnPortDevice> own;
    std::vector<OtherSerialDevice> others;
};
PortListDevices LookUpPortListDevices(int count);

// Where port n's device comes from, beyond the path ComPortDevice gives, for the operator to see.
struct PortMapping {
    std::string binding;     // the device the operator bound the port to, "" for none
    bool bindingRefused;     // that device is no adapter: the port is used as if unbound
    bool variableSet;        // TAMSEL_COM<n> names the device, whatever the binding says
    std::string bindingNote; // why it was refused: "binding ignored: not a serial device"; "" when
                             // it was not
};
PortMapping LookUpPortMapping(int port);

// What became of a port.
enum PortState {
    PORT_OPENED,
    PORT_OPEN_FAILED,
    PORT_CLOSED,
    PORT_LINE_DROPPED, // closed by the service because the line hung up or the device went
};
// What the status lines show: the port last opened or tried and all that is known of it, as it
// was at that open or try, with what became of the port since.
struct PortStatus {
    int port = 0;       // 0 before any open
    std::string device; // the device that was tried, as the operator knows it
    PortState state = PORT_CLOSED;
    PortDeviceInfo info;      // what that device said of itself, looked up at the open or try
    bool variableSet = false; // TAMSEL_COM<n> named the device over the operator's binding
    std::string bindingNote;  // "binding ignored: <reason>" when the port's binding was not
                              // used, "" otherwise
    std::string cause;        // why the unit cannot be reached and what to do, "" when none
};
// Registers hook, handed the whole picture as it stands now and again after each change. The
// hook only shows it: it never calls back into the serial service.
void SetPortStatusHook(void (*hook)(const PortStatus &status));

// ---------------------------------------------------------------------------------------------
// Panels.

// Moves the focus of every panel shown off a control that is dimmed or marked as no resting
// place: after a message box, which may have been shown over any.
void RestFocusOfPanels();

// ---------------------------------------------------------------------------------------------
// Message boxes.

// What shows MessagePopup's boxes once it has checked its arguments and the run-time's ending: a
// modal Qt box over the active window, unless another presenter is in use.
class MessagePresenter {
  public:
    virtual ~MessagePresenter() = default;
    // Shows the box and returns once it is dismissed: 0, or RT_ERR_NO_UI where no box can be
    // shown. The texts are received text, lines ended by "\r\n": shown plain. The presenter in
    // use may be replaced while it presents.
    virtual int Present(const char *title, const char *text) = 0;
};
// Puts presenter in place of the Qt boxes until called with null; it must outlive its use.
void UseMessagePresenter(MessagePresenter *presenter);

#endif
