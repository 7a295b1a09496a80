// What the tests do differently on POSIX systems.
#include "test_os.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// The pseudo-terminal pair from OpenPseudoTerminal, kept until ClosePseudoTerminal; -1 when none
// is open.
int testPtyMaster = -1;
int testPtySlave = -1;
// The child that StartTerminalSession forked; -1 when there is none, which lets EndTerminalSession
// be called more than once.
pid_t testSessionLeader = -1;
} // namespace

std::string MakeTempDirectory(const std::string &prefix) {
    // mkdtemp replaces the six X's in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

void RemoveTree(const std::filesystem::path &path) {
    std::error_code ignored;
    // The error_code overload makes a missing path or a failed removal throw nothing; whatever
    // could not be removed stays.
    std::filesystem::remove_all(path, ignored);
}

const char *WhyNoPosixDevices() {
    return nullptr;
}

std::string OpenPseudoTerminal() {
    char path[128];
    // openpty writes the slave's name into path, and that name is what callers open or bind.
    if (openpty(&testPtyMaster, &testPtySlave, path, nullptr, nullptr) != 0)
        return std::string();
    return path;
}

void ClosePseudoTerminal() {
    close(testPtyMaster);
    close(testPtySlave);
    // Both are set back to -1 so a later OpenPseudoTerminal starts from a known state.
    testPtyMaster = testPtySlave = -1;
}

// A session leader without a terminal adopts the first terminal it opens without O_NOCTTY.
bool StartTerminalSession(const std::string &path) {
    // The child writes one byte into this pipe: "1" if it became a session leader and opened path,
    // "0" if not.
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    // Flushing before fork keeps output still in stdio buffers from being written by both
    // processes.
    fflush(nullptr);
    testSessionLeader = fork();
    if (testSessionLeader == 0) {
        close(ready[0]);
        // setsid leaves the child with no controlling terminal, so the open makes path its
        // terminal.
        const bool adopted = setsid() >= 0 && open(path.c_str(), O_RDWR) >= 0;
        if (write(ready[1], adopted ? "1" : "0", 1) != 1 || !adopted)
            _exit(1);
        // The child waits here until EndTerminalSession kills it, which keeps the terminal in use
        // meanwhile.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char adopted = '0';
    // The session counts as started only if fork succeeded and the child reported "1"; a child
    // that exited early gives a failed read.
    const bool started =
        testSessionLeader > 0 && read(ready[0], &adopted, 1) == 1 && adopted == '1';
    close(ready[0]);
    // A child that failed is killed and reaped here, so no zombie stays behind.
    if (!started)
        EndTerminalSession();
    return started;
}

void EndTerminalSession() {
    if (testSessionLeader > 0) {
        // SIGKILL cannot be caught, so waitpid returns once the child is gone.
        kill(testSessionLeader, SIGKILL);
        waitpid(testSessionLeader, nullptr, 0);
    }
    testSessionLeader = -1;
}

const char *WhyNoUnixOwners() {
    return nullptr;
}

const char *WhyNoFifos() {
    return nullptr;
}

const char *WhyNoAccessRules() {
    return "Linux has no Windows access rules: the group-writable rows stand for them";
}

void GrantUsersChange(const std::filesystem::path &) {}

void SetOwner(const std::filesystem::path &path, int user, int group) {
    // lchown changes a link itself, never its target. A failure is only printed with the path.
    if (lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0)
        perror(path.c_str());
}

int RunAsUser(int user, int group, const std::function<int()> &body) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Groups are cleared and the group set before the user, because once the user is no longer
        // root the process cannot change its groups. Exit code 255 reports a failed switch.
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(group)) != 0 ||
            setuid(static_cast<uid_t>(user)) != 0)
            _exit(255);
        // Only the low 8 bits of body's result reach the parent as the exit status.
        _exit(body());
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait, and a child that ended by a signal instead of
    // exiting.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool MakeFifo(const std::filesystem::path &path) {
    // 0666 is reduced by the process's umask.
    return mkfifo(path.c_str(), 0666) == 0;
}

std::string KeptAttributes(const std::filesystem::path &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return std::string();
    char text[64];
    // st_mode is printed in octal and includes the file-type bits. stat follows links, so a link's
    // target is described.
    snprintf(text, sizeof text, "mode %o owner %ld group %ld",
             static_cast<unsigned>(status.st_mode), static_cast<long>(status.st_uid),
             static_cast<long>(status.st_gid));
    return text;
}
