// Serial line service, what Linux offers beyond POSIX: checked opens, locks, ttys and drivers.
#include "platform_os.h"
#include "port_diagnosis.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSerialPort>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The lock file goes by the resolved name and root passes TIOCEXCL, so another name of the same
// device (a hard link, a bind mount) would open it twice. A lock on the open device itself
// refuses that opener too, root included, and goes with the descriptor at close.
bool LockOpenedDevice(QSerialPort *serial) {
    return flock(static_cast<int>(serial->handle()), LOCK_EX | LOCK_NB) == 0;
}

// stat, not open: looking must never block on, or act on, whatever special file the path names.
// The kernel keeps placeholder ttyS ports with no UART behind them, which ListSystemSerialPorts
// leaves out; those, and USB adapters, have a device in sysfs. A pseudo-terminal has none.
DeviceKind ExamineDevice(const QString &device) {
    struct stat status;
    if (stat(QFile::encodeName(device).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return DEVICE_ABSENT;
    const bool listed = QFileInfo::exists(
        QStringLiteral("/sys/class/tty/%1/device").arg(QFileInfo(device).fileName()));
    return listed ? DEVICE_SYSTEM_PORT : DEVICE_OTHER;
}

namespace {

// One line of /proc/tty/drivers: "name  /dev/prefix  major  minor[-last]  type". Only the drivers
// of lines count: "serial" (UARTs, USB adapters, modems) and "pty:slave" (a pseudo-terminal, such
// as a simulator's). The console, /dev/tty, virtual terminals and pty masters do not.
bool DriverHoldsLine(const char *line, unsigned major, unsigned minor) {
    unsigned driverMajor = 0, first = 0, last = 0;
    char minors[32], type[32]; // a range of two numbers; the longest type is "system:vtmaster"
    if (sscanf(line, "%*s %*s %u %31s %31s", &driverMajor, minors, type) != 3)
        return false;
    if (sscanf(minors, "%u-%u", &first, &last) != 2) {
        if (sscanf(minors, "%u", &first) != 1)
            return false;
        last = first;
    }
    return driverMajor == major && minor >= first && minor <= last &&
           (strcmp(type, "serial") == 0 || strcmp(type, "pty:slave") == 0);
}

bool LineDriverHas(dev_t numbers) {
    FILE *drivers = fopen("/proc/tty/drivers", "re");
    if (!drivers)
        return false;
    char line[256]; // a driver line is about 60 characters
    bool found = false;
    while (!found && fgets(line, sizeof line, drivers))
        found = DriverHoldsLine(line, major(numbers), minor(numbers));
    fclose(drivers);
    return found;
}

// The controlling terminals of the processes we can see: field 7 of /proc/<pid>/stat, in the
// kernel's own encoding of a device number (minor's low byte, major, then minor's high bits).
// Made once per look, or once for a whole folder of links.
class ControllingTerminals {
  public:
    bool Has(dev_t numbers) {
        if (!scanned)
            Scan();
        return std::find(terminals.begin(), terminals.end(), numbers) != terminals.end();
    }

  private:
    void Scan() {
        scanned = true;
        DIR *proc = opendir("/proc");
        if (!proc)
            return;
        while (const dirent *entry = readdir(proc))
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
                AddTerminalOf(entry->d_name);
        closedir(proc);
    }

    void AddTerminalOf(const char *pid) {
        char path[6 + NAME_MAX + 6]; // "/proc/", an entry's name, "/stat" and NUL
        snprintf(path, sizeof path, "/proc/%s/stat", pid);
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0)
            return;
        char stat[1024]; // the fields up to tty_nr: a name of at most 64 bytes and six numbers
        const ssize_t length = read(file, stat, sizeof stat - 1);
        close(file);
        if (length <= 0)
            return;
        stat[length] = '\0';
        // The process's name may hold spaces and parentheses: the fields start after the last ')'.
        const char *fields = strrchr(stat, ')');
        unsigned long tty = 0;
        if (!fields || sscanf(fields + 1, " %*c %*d %*d %*d %lu", &tty) != 1 || tty == 0)
            return;
        terminals.push_back(makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00)));
    }

    bool scanned = false;
    std::vector<dev_t> terminals;
};

// What a resolved path is, by the rules for a binding. lstat, not stat: the node itself, which
// a link put there since the path was resolved does not pass for.
BindingKind Classify(const std::string &node, const struct stat &status,
                     ControllingTerminals *terminals) {
    if (node.compare(0, 5, "/dev/") != 0 || !S_ISCHR(status.st_mode) ||
        !LineDriverHas(status.st_rdev))
        return BINDING_NOT_SERIAL;
    // udev makes an adapter's tty root's; a pseudo-terminal belongs to whoever opened it, and a
    // terminal to the user logged in on it.
    if (status.st_uid != 0)
        return BINDING_NOT_ROOTS;
    return terminals->Has(status.st_rdev) ? BINDING_TERMINAL : BINDING_SERIAL;
}

DeviceLook Look(const std::string &path, ControllingTerminals *terminals) {
    DeviceLook look;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        look.systemError = errno;
        look.node = path;
        // Nothing there, or a link that leads nowhere now: an adapter unplugged.
        const QString clean = QDir::cleanPath(QFile::decodeName(path.c_str()));
        look.kind = clean.startsWith(QStringLiteral("/dev/")) ? BINDING_ABSENT : BINDING_NOT_SERIAL;
        return look;
    }
    look.node = resolved;
    struct stat status;
    if (lstat(resolved, &status) != 0) {
        look.systemError = errno;
        look.kind = BINDING_ABSENT;
        return look;
    }
    look.seen = true;
    look.numbers = status.st_rdev;
    look.inode = status.st_ino;
    look.filesystem = status.st_dev;
    look.kind = Classify(look.node, status, terminals);
    return look;
}

bool SameDevice(const DeviceLook &look, const struct stat &opened) {
    return S_ISCHR(opened.st_mode) && opened.st_rdev == look.numbers &&
           opened.st_ino == look.inode && opened.st_dev == look.filesystem;
}

// The lock file other programs know a device by ("LCK..ttyUSB0"), in the first folder where
// Qt's serial ports look for one and may take it. QSerialPort takes one itself, but under the
// name it is given to open, which is not the device's own here.
QString LockFilePath(const std::string &node) {
    for (const std::string &file : DeviceLockFiles(node)) {
        const QString path = QFile::decodeName(file.c_str());
        const QFileInfo folder(QFileInfo(path).path());
        if (folder.isReadable() && (QFile::exists(path) || folder.isWritable()))
            return path;
    }
    return QString();
}

// The checked descriptor, and the device's lock file, held while QSerialPort has the device
// open. QSerialPort opens /proc/<pid>/fd/<n>: the kernel opens the very file behind that
// descriptor again, never a name that could lead elsewhere by now. The pid, not "self", keeps
// the name of the lock file QSerialPort takes for it apart from another process's; it is the one
// /proc itself gives, which getpid() is not in a PID namespace that kept the outer /proc.
class CheckedDescriptor : public OpenedDevice {
  public:
    CheckedDescriptor(int descriptor, std::unique_ptr<QLockFile> lock)
        : handle(descriptor), nameLock(std::move(lock)) {}
    ~CheckedDescriptor() override { close(handle); }
    QString QtName() const override {
        char pid[16] = ""; // a pid of at most 10 digits and NUL
        const ssize_t length = readlink("/proc/self", pid, sizeof pid - 1);
        pid[length > 0 ? length : 0] = '\0';
        return QStringLiteral("/proc/%1/fd/%2").arg(QString::fromLatin1(pid)).arg(handle);
    }

  private:
    int handle;
    std::unique_ptr<QLockFile> nameLock;
};

// One attribute from sysfs, as the kernel or the device's own descriptors give it: bounded, its
// first line, empty when it is not there.
QString SysfsText(const QString &path) {
    enum { LONGEST = 256 };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(LONGEST)).section(QLatin1Char('\n'), 0, 0).trimmed();
}

// The USB device a tty hangs on: the nearest folder above the tty's device that has a vendor
// identifier (the interface, then the device). Empty for a UART on the board.
QString UsbDeviceFolder(const QString &sysfs, const QString &ttyFolder) {
    const QString root = QFileInfo(sysfs).canonicalFilePath() + QLatin1Char('/');
    QString folder = QFileInfo(ttyFolder + QStringLiteral("/device")).canonicalFilePath();
    for (int up = 0; up < 3 && folder.startsWith(root); up++) {
        if (QFileInfo::exists(folder + QStringLiteral("/idVendor")))
            return folder;
        folder = QFileInfo(folder).path();
    }
    return QString();
}

} // namespace

DeviceLook LookAtDevice(const std::string &path) {
    ControllingTerminals terminals;
    return Look(path, &terminals);
}

// QSerialPort's own open takes its lock, opens the name it is given, and at once makes its line
// settings (raw mode, speed) on whatever that name reached; only then could its handle be
// checked. So the device looked at is opened here first, with nothing that waits or adopts it
// as a terminal, checked by its handle, locked under its own name, and only then handed on.
DeviceOpening OpenLookedAtDevice(const DeviceLook &look) {
    DeviceOpening opening;
    if (!look.seen) {
        opening.systemError = look.systemError ? look.systemError : ENOENT;
        return opening;
    }
    const int descriptor =
        open(look.node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        opening.systemError = errno;
        opening.result =
            errno == EACCES || errno == EPERM || errno == EBUSY ? RT_ERR_BUSY : RT_ERR_OPEN_FAILED;
        return opening;
    }
    struct stat opened;
    ControllingTerminals terminals;
    if (fstat(descriptor, &opened) != 0 || !SameDevice(look, opened))
        opening.refusal = BINDING_CHANGED;
    // A session may have taken the line as its terminal since the look; from here on QSerialPort
    // holds it exclusively. The terminal cannot be asked: TIOCGSID answers only a process whose
    // own terminal it is.
    else if (look.adapterOnly && terminals.Has(opened.st_rdev))
        opening.refusal = BINDING_TERMINAL;
    if (opening.refusal != BINDING_SERIAL) {
        close(descriptor);
        return opening;
    }
    const QString lockPath = LockFilePath(look.node);
    auto lock = std::make_unique<QLockFile>(lockPath);
    if (lockPath.isEmpty() || !lock->tryLock(0)) {
        close(descriptor);
        opening.systemError = EBUSY;
        opening.result = RT_ERR_BUSY;
        return opening;
    }
    opening.result = 0;
    opening.device = std::make_unique<CheckedDescriptor>(descriptor, std::move(lock));
    return opening;
}

// sysfs, never an open: opening a port raises its modem lines. A tty with hardware has a device
// there; one of the serial core reports its UART's type, 0 for the placeholder ttyS ports the
// kernel keeps without one.
std::vector<SystemSerialPort> ListSystemSerialPorts(const QString &sysfs,
                                                    const QString &devFolder) {
    std::vector<SystemSerialPort> ports;
    const QDir ttys(sysfs + QStringLiteral("/class/tty"));
    for (const QString &name : ttys.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString folder = ttys.filePath(name);
        if (!QFileInfo::exists(folder + QStringLiteral("/device")) ||
            SysfsText(folder + QStringLiteral("/type")) == QLatin1String("0"))
            continue;
        SystemSerialPort port;
        port.device =
            SerialDeviceName(QFile::encodeName(devFolder + QLatin1Char('/') + name).toStdString());
        port.name = port.device;
        const QString usb = UsbDeviceFolder(sysfs, folder);
        if (!usb.isEmpty()) {
            port.description = SysfsText(usb + QStringLiteral("/product"));
            port.manufacturer = SysfsText(usb + QStringLiteral("/manufacturer"));
            port.serialNumber = SysfsText(usb + QStringLiteral("/serial"));
            port.serialLess = !QFileInfo::exists(usb + QStringLiteral("/serial"));
        }
        ports.push_back(port);
    }
    return ports;
}

// Read as bytes: a link's name is whatever udev made of the adapter's descriptors, UTF-8 or not,
// and the binding must name that very link. No more than the folder holds are listed: udev,
// which alone writes there, makes one link per adapter interface plugged in.
std::vector<SerialLink> ListSerialLinks(const QString &folder) {
    std::vector<SerialLink> links;
    if (folder.isEmpty())
        return links;
    const QByteArray base = QFile::encodeName(folder);
    DIR *dir = opendir(base.constData());
    if (!dir)
        return links;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    ControllingTerminals terminals;
    for (const std::string &name : names) {
        const std::string link = base.toStdString() + "/" + name;
        struct stat status;
        if (lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            continue;
        const DeviceLook look = Look(link, &terminals);
        if (look.kind == BINDING_SERIAL)
            links.push_back({link, QFile::decodeName(look.node.c_str())});
    }
    return links;
}

QString SerialLinkFolder() {
    return QStringLiteral("/dev/serial/by-id");
}

QString SerialSocketLinkFolder() {
    return QStringLiteral("/dev/serial/by-path");
}
