// Why a port's device cannot be opened, on Linux: the open's errno, the device's group, the locks
// on it and the process that holds them, and brltty taking a USB adapter before it gets a tty.
#include "port_diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

class SystemItself : public DiagnosisSystem {
  public:
    std::string Root() const override { return std::string(); }
    // The group database as the system configures it (files, LDAP, …), not /etc/group alone.
    bool LookUpGroup(unsigned gid, std::string *name,
                     std::vector<std::string> *members) const override {
        enum { LARGEST_ENTRY = 1 << 20 }; // a group of some ten thousand members
        std::vector<char> buffer(16384);
        group entry;
        group *found = nullptr;
        while (getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found) ==
                   ERANGE &&
               buffer.size() < LARGEST_ENTRY)
            buffer.resize(buffer.size() * 2);
        if (!found)
            return false;
        *name = entry.gr_name;
        for (char **member = entry.gr_mem; member && *member; member++)
            members->push_back(*member);
        return true;
    }
};

const SystemItself diagnosisSystemItself;
const DiagnosisSystem *diagnosisSystem = &diagnosisSystemItself;

std::string UnderRoot(const std::string &path) {
    return diagnosisSystem->Root() + path;
}

// The first line of a small regular file, at most longest bytes of it. Lock files lie in folders
// everyone may write, so a name there may be a FIFO or a link to a device that was planted: it is
// opened without following a link and without waiting, and read only when it is a plain file.
std::string FirstLine(const std::string &path, size_t longest) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string text;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        text.resize(longest);
        const ssize_t got = read(fd, &text[0], longest);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    return text.substr(0, text.find('\n'));
}

// The pids listed in /proc, each handed to visit until it returns true.
template <class Visit> bool AnyProcess(Visit visit) {
    DIR *proc = opendir(UnderRoot("/proc").c_str());
    if (!proc)
        return false;
    bool found = false;
    while (const dirent *entry = found ? nullptr : readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0 && pid <= INT_MAX)
            found = visit(static_cast<int>(pid));
    }
    closedir(proc);
    return found;
}

std::string ProcessFile(int pid, const char *name) {
    return UnderRoot("/proc/" + std::to_string(pid) + "/" + name);
}

// The name the kernel keeps for the process (at most 15 characters), "" when it has ended.
std::string ProcessName(int pid) {
    return FirstLine(ProcessFile(pid, "comm"), 64);
}

// ---------------------------------------------------------------------------------------------
// Held by another program

// The first line of a lock file is the holder's pid (UUCP writes it padded with blanks).
int LockFilePid(const std::string &device) {
    for (const std::string &file : DeviceLockFiles(device)) {
        const std::string line = FirstLine(file, 64);
        char *end = nullptr;
        const long pid = strtol(line.c_str(), &end, 10);
        // A lock left by a program that has ended holds nothing.
        if (end != line.c_str() && pid > 0 && pid <= INT_MAX &&
            !ProcessName(static_cast<int>(pid)).empty())
            return static_cast<int>(pid);
    }
    return 0;
}

// A process with the device open, from its descriptors: those of others' processes are readable
// only to root, so for an operator this finds their own programs alone.
int DescriptorHolder(dev_t device) {
    int holder = 0;
    AnyProcess([&](int pid) {
        const std::string folder = ProcessFile(pid, "fd");
        DIR *descriptors = opendir(folder.c_str());
        if (!descriptors)
            return false;
        while (const dirent *entry = holder ? nullptr : readdir(descriptors)) {
            struct stat status;
            if (entry->d_name[0] != '.' &&
                stat((folder + "/" + entry->d_name).c_str(), &status) == 0 &&
                S_ISCHR(status.st_mode) && status.st_rdev == device)
                holder = pid;
        }
        closedir(descriptors);
        return holder != 0;
    });
    return holder;
}

// The open said the device is held: TIOCEXCL's EBUSY, another opener's flock, or its lock file.
std::string InUseCause(const std::string &path) {
    char resolved[PATH_MAX];
    struct stat status;
    if (!realpath(path.c_str(), resolved) || stat(resolved, &status) != 0)
        return "in use by another program";
    int holder = LockFilePid(resolved);
    if (!holder)
        holder = DescriptorHolder(status.st_rdev);
    if (!holder)
        return "in use by another program";
    const std::string name = ProcessName(holder);
    return "in use by " + (name.empty() ? std::string("another program") : name) + " (pid " +
           std::to_string(holder) + ")";
}

// ---------------------------------------------------------------------------------------------
// No permission

std::string AccountName(gid_t *primaryGroup) {
    std::vector<char> buffer(16384);
    passwd entry;
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::string();
    *primaryGroup = entry.pw_gid;
    return entry.pw_name;
}

bool ProcessHasGroup(gid_t gid) {
    if (getegid() == gid)
        return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    const int got = groups.empty() ? 0 : getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The group that may open the device is what the operator needs. An account listed in it whose
// program lacks it was added after the login the program runs in: the groups of a process are
// fixed when the session starts.
std::string PermissionCause(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return "no permission";
    std::string group;
    std::vector<std::string> members;
    if (!diagnosisSystem->LookUpGroup(status.st_gid, &group, &members))
        group = std::to_string(status.st_gid);
    gid_t primaryGroup = 0;
    const std::string account = AccountName(&primaryGroup);
    if (ProcessHasGroup(status.st_gid))
        return "no permission: not even group " + group + " may open it; ask the administrator";
    const bool listed =
        !account.empty() && (primaryGroup == status.st_gid ||
                             std::find(members.begin(), members.end(), account) != members.end());
    if (listed)
        return "no permission: group " + group +
               " was given after this login; log out and in again";
    return "no permission: the device is for group " + group + "; ask to be added to it (sudo " +
           "usermod -aG " + group + " " + (account.empty() ? "$USER" : account) +
           "), then log out and in again";
}

// ---------------------------------------------------------------------------------------------
// Not present

// Every USB serial bridge brltty's rules claim by their ids is one of these, and they are the
// common chips of cheap adapters: FTDI, Prolific, WCH (CH340, CH341), Silicon Labs (CP210x).
bool SerialBridge(const std::string &vendor, const std::string &product) {
    static const char *const IDS[][2] = {
        {"0403", "6001"}, {"0403", "6010"}, {"0403", "6011"}, {"0403", "6014"}, {"0403", "6015"},
        {"067b", "2303"}, {"067b", "23a3"}, {"1a86", "7523"}, {"1a86", "7522"}, {"1a86", "5523"},
        {"1a86", "55d4"}, {"10c4", "ea60"}, {"10c4", "ea70"}};
    for (const auto &id : IDS)
        if (vendor == id[0] && product == id[1])
            return true;
    return false;
}

// Whether an interface of the USB device in folder has a tty: "ttyUSB0" for a USB serial driver,
// "tty/ttyACM0" for a modem-class one.
bool HasTty(const std::string &folder) {
    DIR *device = opendir(folder.c_str());
    if (!device)
        return false;
    bool found = false;
    while (const dirent *entry = found ? nullptr : readdir(device)) {
        if (!strchr(entry->d_name, ':'))
            continue;
        DIR *interface = opendir((folder + "/" + entry->d_name).c_str());
        if (!interface)
            continue;
        while (const dirent *inner = found ? nullptr : readdir(interface))
            found = strncmp(inner->d_name, "tty", 3) == 0;
        closedir(interface);
    }
    closedir(device);
    return found;
}

// A USB serial adapter is plugged in, and none of its interfaces has a tty.
bool AdapterWithoutTty() {
    const std::string devices = UnderRoot("/sys/bus/usb/devices");
    DIR *usb = opendir(devices.c_str());
    if (!usb)
        return false;
    bool found = false;
    while (const dirent *entry = found ? nullptr : readdir(usb)) {
        const std::string folder = devices + "/" + entry->d_name;
        found = entry->d_name[0] != '.' && !strchr(entry->d_name, ':') &&
                SerialBridge(FirstLine(folder + "/idVendor", 16),
                             FirstLine(folder + "/idProduct", 16)) &&
                !HasTty(folder);
    }
    closedir(usb);
    return found;
}

bool BrlttyRunning() {
    return AnyProcess([](int pid) { return ProcessName(pid) == "brltty"; });
}

// On Ubuntu (and Debian with brltty installed) brltty's udev rules hand it every adapter whose
// chip some braille display also uses; it claims the adapter at once, and no tty appears.
std::string AbsentCause() {
    if (AdapterWithoutTty() && BrlttyRunning())
        return "not present: brltty (the braille display service) has taken the USB adapter; "
               "remove it (sudo apt remove brltty) or stop it (sudo systemctl mask "
               "brltty-udev.service brltty.service), then plug the adapter in again";
    return "not present";
}

} // namespace

std::vector<std::string> DeviceLockFiles(const std::string &node) {
    static const char *const FOLDERS[] = {"/var/lock",         "/etc/locks", "/var/spool/locks",
                                          "/var/spool/uucp",   "/tmp",       "/var/tmp",
                                          "/var/lock/lockdev", "/run/lock"};
    std::string name = node.compare(0, 5, "/dev/") == 0 ? node.substr(5) : node;
    std::replace(name.begin(), name.end(), '/', '_');
    std::vector<std::string> files;
    for (const char *folder : FOLDERS)
        files.push_back(std::string(folder) + "/LCK.." + name);
    return files;
}

void UseDiagnosisSystem(const DiagnosisSystem *system) {
    diagnosisSystem = system ? system : &diagnosisSystemItself;
}

int RefusedOpenError(const std::string &) {
    return 0;
}

std::string DiagnoseOpenFailure(const std::string &path, int systemError) {
    switch (systemError) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: // a placeholder ttyS port, with no UART behind it
        return AbsentCause();
    case EACCES:
    case EPERM:
        return PermissionCause(path);
    case EBUSY: // another opener made the tty exclusive (TIOCEXCL), or holds its lock file
    case OPEN_ERROR_HELD:
        return InUseCause(path);
    default:
        return std::string();
    }
}
