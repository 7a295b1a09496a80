// The tests' stand-ins for the system's serial devices: what is listed, and what an open reaches.
#include "platform_os.h"
#include "runtime_testing.h"
#include "serial_line.h"

#include <QFile>

#include <memory>
#include <utility>

namespace {

// Lists the test's ports as given, reads links from the test's folder, and reports no socket
// links.
class StandInDirectory : public SerialDeviceDirectory {
  public:
    // The folder name goes through QFile::decodeName, so a name in the local 8-bit file name
    // encoding becomes the right QString.
    StandInDirectory(const std::vector<ListedSerialPort> &listed, const std::string &folder)
        : linkFolder(QFile::decodeName(folder.c_str())) {
        // Each listed port is converted once, here, so every SystemPorts call returns the same
        // copy.
        for (const ListedSerialPort &port : listed)
            ports.push_back({SerialDeviceName(port.name), QString::fromStdString(port.name),
                             QString::fromStdString(port.description),
                             QString::fromStdString(port.manufacturer),
                             QString::fromStdString(port.serialNumber)});
    }
    std::vector<SystemSerialPort> SystemPorts() const override { return ports; }
    // ListSerialLinks is called on every call rather than once, so links a test adds to the folder
    // after setup still show up.
    std::vector<SerialLink> Links() const override { return ListSerialLinks(linkFolder); }
    std::vector<SerialLink> SocketLinks() const override { return {}; }

  private:
    std::vector<SystemSerialPort> ports;
    QString linkFolder;
};

// The system's own listing, read from a tree a test made in place of /sys, /dev and
// /dev/serial.
class StandInTree : public SerialDeviceDirectory {
  public:
    StandInTree(const std::string &sysfsRoot, const std::string &devFolder,
                const std::string &byIdFolder, const std::string &byPathFolder)
        : sysfs(QFile::decodeName(sysfsRoot.c_str())), dev(QFile::decodeName(devFolder.c_str())),
          byId(QFile::decodeName(byIdFolder.c_str())),
          byPath(QFile::decodeName(byPathFolder.c_str())) {}
    std::vector<SystemSerialPort> SystemPorts() const override {
        return ListSystemSerialPorts(sysfs, dev);
    }
    // The by-id folder stands in for the plain links and the by-path folder for the socket links.
    std::vector<SerialLink> Links() const override { return ListSerialLinks(byId); }
    std::vector<SerialLink> SocketLinks() const override { return ListSerialLinks(byPath); }

  private:
    QString sysfs, dev, byId, byPath;
};

// The system's look and open, with the test's step between them.
class StandInAccess : public DeviceAccess {
  public:
    explicit StandInAccess(std::function<void(const std::string &looked)> step)
        : between(std::move(step)) {}
    DeviceLook Look(const std::string &path) const override { return LookAtDevice(path); }
    // The test's step runs after Look and before the open, with the node that was looked at, so a
    // test can change or swap the device in that gap.
    DeviceOpening Open(const DeviceLook &look) const override {
        between(look.node);
        return OpenLookedAtDevice(look);
    }

  private:
    std::function<void(const std::string &looked)> between;
};

// These own the objects the services point at; each lives until it is replaced or restored.
std::unique_ptr<SerialDeviceDirectory> standInDirectory;
std::unique_ptr<StandInAccess> standInAccess;

void UseStandIn(std::unique_ptr<SerialDeviceDirectory> directory) {
    UseSerialDeviceDirectory(directory.get());
    standInDirectory = std::move(directory);
}

} // namespace

void StandInSerialDevices(const std::vector<ListedSerialPort> &ports,
                          const std::string &linkFolder) {
    UseStandIn(std::make_unique<StandInDirectory>(ports, linkFolder));
}

void StandInSerialTree(const std::string &sysfsRoot, const std::string &devFolder,
                       const std::string &byIdFolder, const std::string &byPathFolder) {
    UseStandIn(std::make_unique<StandInTree>(sysfsRoot, devFolder, byIdFolder, byPathFolder));
}

void RestoreSerialDevices() {
    UseSerialDeviceDirectory(nullptr);
    standInDirectory.reset();
}

void StandInBetweenLookAndOpen(std::function<void(const std::string &looked)> between) {
    // An empty function means "stop standing in": the service goes back to the system's own
    // access.
    if (!between) {
        UseDeviceAccess(nullptr);
        standInAccess.reset();
        return;
    }
    auto access = std::make_unique<StandInAccess>(std::move(between));
    UseDeviceAccess(access.get());
    standInAccess = std::move(access);
}
