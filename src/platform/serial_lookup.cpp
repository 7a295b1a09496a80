// Serial line service: which serial devices are there, and what each says of itself.
#include "platform_os.h"
#include "serial_line.h"

#include <QFile>

#include <algorithm>

namespace {

class SystemDirectory : public SerialDeviceDirectory {
  public:
    std::vector<SystemSerialPort> SystemPorts() const override {
        return ListSystemSerialPorts(QStringLiteral("/sys"), QStringLiteral("/dev"));
    }
    std::vector<SerialLink> Links() const override { return ListSerialLinks(SerialLinkFolder()); }
    std::vector<SerialLink> SocketLinks() const override {
        return ListSerialLinks(SerialSocketLinkFolder());
    }
};

const SystemDirectory serialSystemDirectory;
const SerialDeviceDirectory *serialDirectory = &serialSystemDirectory;

const std::vector<SystemSerialPort> &Listed(SystemPortListing *listing) {
    if (!listing->has_value())
        *listing = serialDirectory->SystemPorts();
    return **listing;
}

const SystemSerialPort *FindListed(const QString &device, SystemPortListing *listing) {
    const std::vector<SystemSerialPort> &ports = Listed(listing);
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const SystemSerialPort &port) {
        return port.device == device;
    });
    return found == ports.end() ? nullptr : &*found;
}

PortDeviceInfo InfoOf(const SystemSerialPort &port) {
    PortDeviceInfo info;
    info.present = true;
    info.description = port.description;
    info.manufacturer = port.manufacturer;
    info.serialNumber = port.serialNumber;
    return info;
}

bool Taken(const std::vector<QString> &taken, const QString &device) {
    return std::find(taken.begin(), taken.end(), device) != taken.end();
}

// An adapter is bound by link: by what it is, or, when it has no serial number (two of a kind
// then share one name in by-id, which leads to whichever was plugged in last), by the USB socket
// it is plugged into.
OtherSerialDevice Offered(const QString &device, const SerialLink *byId,
                          const std::vector<SerialLink> &sockets, SystemPortListing *listing) {
    OtherSerialDevice other;
    const SystemSerialPort *listed = FindListed(device, listing);
    other.name = listed ? listed->name : device;
    other.info = listed ? InfoOf(*listed) : PortDeviceInfo();
    other.info.present = true;
    const SerialLink *link = byId;
    if (listed && listed->serialLess) {
        const auto socket = std::find_if(sockets.begin(), sockets.end(),
                                         [&](const SerialLink &s) { return s.device == device; });
        if (socket != sockets.end()) {
            link = &*socket;
            other.keptBySocket = true;
        }
    }
    if (link) {
        other.binding = link->link;
        const size_t slash = link->link.rfind('/');
        other.linkName = QFile::decodeName(link->link.substr(slash + 1).c_str());
    } else {
        other.binding = QFile::encodeName(other.name).toStdString();
    }
    return other;
}

} // namespace

void UseSerialDeviceDirectory(const SerialDeviceDirectory *directory) {
    serialDirectory = directory ? directory : &serialSystemDirectory;
}

PortDeviceInfo DescribeDevice(const std::string &path, SystemPortListing *listing) {
    const QString device = SerialDeviceName(path);
    const DeviceKind kind = ExamineDevice(device);
    if (kind == DEVICE_ABSENT)
        return PortDeviceInfo();
    if (const SystemSerialPort *listed = FindListed(device, listing))
        return InfoOf(*listed);
    // A system port the system does not list has no hardware behind it (the kernel keeps
    // placeholder ttyS ports); a pseudo-terminal is never listed.
    PortDeviceInfo info;
    info.present = kind == DEVICE_OTHER;
    return info;
}

// An adapter with a link is offered by its link, which still leads to it after a replug as
// another tty; one device reached by several links is offered once.
std::vector<OtherSerialDevice> ListOtherSerialDevices(const std::vector<QString> &taken,
                                                      SystemPortListing *listing) {
    std::vector<OtherSerialDevice> others;
    std::vector<QString> offered = taken;
    const std::vector<SerialLink> sockets = serialDirectory->SocketLinks();
    for (const SerialLink &link : serialDirectory->Links()) {
        if (Taken(offered, link.device))
            continue;
        offered.push_back(link.device);
        others.push_back(Offered(link.device, &link, sockets, listing));
    }
    for (const SystemSerialPort &port : Listed(listing)) {
        if (Taken(offered, port.device))
            continue;
        offered.push_back(port.device);
        others.push_back(Offered(port.device, nullptr, sockets, listing));
    }
    return others;
}
