// The tests' stand-in for what the diagnosis of a port reads beyond the device: a small root with
// the processes, the USB devices and the group file a test describes.
#include "port_diagnosis.h"
#include "runtime_testing.h"

#include <grp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

class StandInSystemRoot : public DiagnosisSystem {
  public:
    explicit StandInSystemRoot(const std::string &folder) : root(folder) {}
    std::string Root() const override { return root; }
    // The root's etc/group alone, in the format of /etc/group.
    bool LookUpGroup(unsigned gid, std::string *name,
                     std::vector<std::string> *members) const override {
        FILE *file = fopen((root + "/etc/group").c_str(), "re");
        if (!file)
            return false;
        bool found = false;
        while (const group *entry = found ? nullptr : fgetgrent(file)) {
            if (entry->gr_gid != gid)
                continue;
            found = true;
            *name = entry->gr_name;
            for (char **member = entry->gr_mem; member && *member; member++)
                members->push_back(*member);
        }
        fclose(file);
        return found;
    }

  private:
    std::string root;
};

std::unique_ptr<StandInSystemRoot> standInSystemRoot;

void WriteText(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

void StandInDiagnosisSystem(const std::string &root, const StandInSystem &system) {
    int pid = 100;
    for (const std::string &name : system.processes)
        WriteText(fs::path(root) / "proc" / std::to_string(pid++) / "comm", name + "\n");
    fs::create_directories(fs::path(root) / "proc");
    // A CH340 adapter: the USB device with its ids, and its one interface, which no driver has
    // given a tty.
    const fs::path adapter = fs::path(root) / "sys/bus/usb/devices/1-1";
    fs::create_directories(adapter.parent_path());
    if (system.adapterWithoutTty) {
        WriteText(adapter / "idVendor", "1a86\n");
        WriteText(adapter / "idProduct", "7523\n");
        fs::create_directories(adapter / "1-1:1.0");
    }
    WriteText(fs::path(root) / "etc/group", system.groups);
    // Whoever a test runs the diagnosis as reads the stand-in.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(root, fs::perms(0755));
    auto made = std::make_unique<StandInSystemRoot>(root);
    UseDiagnosisSystem(made.get());
    standInSystemRoot = std::move(made);
}

void RestoreDiagnosisSystem() {
    UseDiagnosisSystem(nullptr);
    standInSystemRoot.reset();
}
