// Start-up figures of the program: process start to the window and to three green rows, against
// a bare Qt Widgets window started in the same run, and peak memory, each from fresh processes
// run from a copy beside the panel resource.
//
// Times are taken from the parent's clock just before fork to events the child reports on the
// same clock (first_paint.h), so loading and linking count. Inside the program only a watch sees
// the panel paint, so that child is tamsel-watched, TamselMain with an event filter; the real
// Tamsel executable is run as well, timed to the unit receiving its third timer read (seen from
// outside) and measured for memory.
#include "startup.h"

#include "figures.h"
#include "program_process.h"
#include "sim_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(TAMSEL_PATH) || !defined(TAMSEL_WATCHED_PATH) || !defined(BARE_WINDOW_PATH)
#error "TAMSEL_PATH, TAMSEL_WATCHED_PATH and BARE_WINDOW_PATH must name the built programs"
#endif
#ifndef TAMSEL_UIR_PATH
#error "TAMSEL_UIR_PATH must name the panel resource beside them"
#endif

namespace {

// The first run of each kind warms the page cache and writes TAMSEL.INI; it is not counted. The
// first paints are cheap to run and noisy on a shared machine: they get more runs.
const int COUNTED_RUNS = 7;
const int COUNTED_PAINT_RUNS = 15;
const int RUN_TIMEOUT_MS = 30000;
// Once the unit has the wash read, its two replies take about 13 ms on the wire; this leaves the
// panel ample time to paint them before the memory is read.
const int SETTLE_MS = 300;
// The wash timer read as the unit receives it ("TGW" and its checksum): the last of first contact.
const char THIRD_READ[] = "TGWF2";

long long MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double MsSince(long long startNs, long long thenNs) {
    return (thenNs - startNs) / 1e6;
}

// How long the program is watched doing nothing once its rows are green.
const int IDLE_MS = 2000;

// CPU time the process has used, in nanoseconds (the scheduler's own count, exact unlike the clock
// ticks of /proc/PID/stat); -1 if it cannot be read.
long long CpuNs(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    file >> ns;
    return file ? ns : -1;
}

// Offscreen, port 2 on the unit and the other ports nowhere, so that whatever TAMSEL.INI says
// the machine's own serial ports stay out of it. Qt's uncategorised warnings (the offscreen
// platform cannot raise a window) would bury the figures.
std::vector<std::string> ProgramEnvironment(const ScratchDir &dir, const std::string &link) {
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen",
                                         "QT_LOGGING_RULES=default.warning=false"};
    for (int port = 1; port <= 4; port++)
        environment.push_back("TAMSEL_COM" + std::to_string(port) + "=" +
                              (port == 2 ? link : dir.file("no-unit")));
    return environment;
}

bool StartPacedUnit(SimProcess &sim, const std::string &link, bool echo) {
    std::vector<std::string> options{"--pace", "--link", link};
    if (echo)
        options.push_back("--echo");
    if (sim.start(options))
        return true;
    fprintf(stderr, "unit-sim: %s\n", sim.error().c_str());
    return false;
}

// A first paint: after the process started, and the processor time the process had used by then.
struct FirstPaint {
    double shownMs;
    double cpuMs;
};

struct WatchedRun {
    FirstPaint shown;
    double greenMs;
    long long lineBytes; // both ways, first contact's whole traffic
};

std::optional<WatchedRun> RunWatchedCopy(const ScratchDir &dir, const std::string &link) {
    SimProcess sim;
    if (!StartPacedUnit(sim, link, false))
        return std::nullopt;
    ChildProgram program;
    const long long startNs = MonotonicNs();
    if (!program.start(dir.file("tamsel-watched"), {}, ProgramEnvironment(dir, link), true)) {
        fprintf(stderr, "watched program: %s\n", program.error().c_str());
        return std::nullopt;
    }
    long long shownNs = 0, cpuNs = 0, greenNs = 0;
    for (std::optional<std::string> line; (line = program.readLine(RUN_TIMEOUT_MS));) {
        sscanf(line->c_str(), "shown %lld", &shownNs);
        sscanf(line->c_str(), "cpu %lld", &cpuNs);
        sscanf(line->c_str(), "green %lld", &greenNs);
    }
    const int status = program.wait(RUN_TIMEOUT_MS);
    if (status != 0 || shownNs == 0 || greenNs == 0) {
        fprintf(stderr, "watched program: status %d, %s\n", status,
                shownNs == 0 ? "window never painted" : "rows never all green");
        return std::nullopt;
    }
    const long long lineBytes = LineBytes(sim);
    if (lineBytes < 0) {
        fprintf(stderr, "unit-sim did not count its bytes\n");
        return std::nullopt;
    }
    return WatchedRun{{MsSince(startNs, shownNs), cpuNs / 1e6}, MsSince(startNs, greenNs),
                      lineBytes};
}

struct ProgramRun {
    double thirdReadMs;
    double idleCore;
    double peakMiB;
};

std::optional<ProgramRun> RunProgramCopy(const ScratchDir &dir, const std::string &link) {
    SimProcess sim;
    if (!StartPacedUnit(sim, link, true))
        return std::nullopt;
    ChildProgram program;
    const long long startNs = MonotonicNs();
    if (!program.start(dir.file("Tamsel"), {}, ProgramEnvironment(dir, link), false)) {
        fprintf(stderr, "Tamsel: %s\n", program.error().c_str());
        return std::nullopt;
    }
    long long thirdReadNs = 0;
    for (std::optional<std::string> line;
         thirdReadNs == 0 && (line = sim.readLine(RUN_TIMEOUT_MS));)
        if (*line == THIRD_READ)
            thirdReadNs = MonotonicNs();
    if (thirdReadNs == 0) {
        fprintf(stderr, "Tamsel: the unit never received %s\n", THIRD_READ);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    const long long idleStartNs = MonotonicNs();
    const long long cpuBeforeNs = CpuNs(program.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_MS));
    const long long cpuAfterNs = CpuNs(program.pid());
    const double idleCore =
        static_cast<double>(cpuAfterNs - cpuBeforeNs) / (MonotonicNs() - idleStartNs);
    const long peakKb = ProcStatusKb(program.pid(), "VmHWM");
    kill(program.pid(), SIGTERM);
    const int status = program.wait(RUN_TIMEOUT_MS);
    if (status != 0 || peakKb < 0 || cpuBeforeNs < 0 || cpuAfterNs < 0) {
        fprintf(stderr, "Tamsel: status %d after SIGTERM, peak %ld kB, CPU %lld to %lld ns\n",
                status, peakKb, cpuBeforeNs, cpuAfterNs);
        return std::nullopt;
    }
    return ProgramRun{MsSince(startNs, thirdReadNs), idleCore, peakKb / 1024.0};
}

// The bare window's first paint, run as the program is; with text, a line of text in it.
std::optional<FirstPaint> RunBareWindow(const ScratchDir &dir, const std::string &link,
                                        bool text) {
    ChildProgram window;
    const long long startNs = MonotonicNs();
    if (!window.start(dir.file("bare-window"), text ? std::vector<std::string>{"--text"}
                                                    : std::vector<std::string>{},
                      ProgramEnvironment(dir, link), true)) {
        fprintf(stderr, "bare window: %s\n", window.error().c_str());
        return std::nullopt;
    }
    long long shownNs = 0, cpuNs = 0;
    for (std::optional<std::string> line; (line = window.readLine(RUN_TIMEOUT_MS));) {
        sscanf(line->c_str(), "shown %lld", &shownNs);
        sscanf(line->c_str(), "cpu %lld", &cpuNs);
    }
    const int status = window.wait(RUN_TIMEOUT_MS);
    if (status != 0 || shownNs == 0) {
        fprintf(stderr, "bare window: status %d, %s\n", status,
                shownNs == 0 ? "never painted" : "painted");
        return std::nullopt;
    }
    return FirstPaint{MsSince(startNs, shownNs), cpuNs / 1e6};
}

// The first paints of one kind of program over the counted runs.
struct FirstPaints {
    std::vector<double> shownMs;
    std::vector<double> cpuMs;
    void add(const FirstPaint &paint) {
        shownMs.push_back(paint.shownMs);
        cpuMs.push_back(paint.cpuMs);
    }
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

bool MeasureStartup() {
    ScratchDir dir;
    if (!dir.copyIn(TAMSEL_WATCHED_PATH) || !dir.copyIn(BARE_WINDOW_PATH) ||
        !dir.copyIn(TAMSEL_PATH) || !dir.copyIn(TAMSEL_UIR_PATH)) {
        fprintf(stderr, "cannot copy the programs to a scratch directory\n");
        return false;
    }
    const std::string link = dir.file("unit");

    // The program and the bare windows take turns, so that whatever else the machine does
    // meanwhile weighs on all alike.
    FirstPaints program, bare, bareText;
    Figure green;
    for (int run = 0; run <= COUNTED_PAINT_RUNS; run++) {
        std::optional<WatchedRun> result = RunWatchedCopy(dir, link);
        std::optional<FirstPaint> plain = result ? RunBareWindow(dir, link, false) : std::nullopt;
        std::optional<FirstPaint> text = plain ? RunBareWindow(dir, link, true) : std::nullopt;
        if (!text)
            return false;
        if (run > 0) {
            program.add(result->shown);
            bare.add(*plain);
            bareText.add(*text);
            green.values.push_back(result->greenMs);
            green.limits.push_back(result->shown.shownMs + WAKE_UP_PAUSE_MS +
                                   (result->lineBytes - WAKE_UP_BYTES) * WIRE_MS_PER_BYTE);
        }
    }
    printf("start-up to the main window's first paint: %s\n",
           Spread(program.shownMs, "%.1f ms").c_str());
    printf("  a bare Qt Widgets window, run in turn with it: %s; ratio of the medians %.2f\n",
           Spread(bare.shownMs, "%.1f ms").c_str(), Median(program.shownMs) / Median(bare.shownMs));
    printf("  the bare window with one line of text: %s; ratio of the medians %.2f\n",
           Spread(bareText.shownMs, "%.1f ms").c_str(),
           Median(program.shownMs) / Median(bareText.shownMs));
    printf("  processor time to the first paint: %s; bare window %s; with text %s; ratios of the "
           "medians %.2f and %.2f\n",
           Spread(program.cpuMs, "%.1f ms").c_str(), Spread(bare.cpuMs, "%.1f ms").c_str(),
           Spread(bareText.cpuMs, "%.1f ms").c_str(), Median(program.cpuMs) / Median(bare.cpuMs),
           Median(program.cpuMs) / Median(bareText.cpuMs));
    PrintFigure("start-up to three green rows, against the unit at 9600 baud", green, "%.0f ms",
                "the first paint, the 500 ms wake-up pause and the wire time of first contact's "
                "bytes after it");

    std::vector<double> thirdReadMs;
    Figure idle, peak;
    for (int run = 0; run <= COUNTED_RUNS; run++) {
        std::optional<ProgramRun> result = RunProgramCopy(dir, link);
        if (!result)
            return false;
        if (run > 0) {
            thirdReadMs.push_back(result->thirdReadMs);
            idle.values.push_back(result->idleCore);
            peak.values.push_back(result->peakMiB);
        }
    }
    printf("Tamsel executable, start to the unit receiving the third timer read: %s\n",
           Spread(thirdReadMs, "%.0f ms").c_str());
    PrintFigure("Tamsel executable, CPU idle with three green rows, no exchange", idle, "%.4f core",
                "no limit: its timers tick while it waits for the operator");
    PrintFigure("Tamsel executable, peak memory (VmHWM) with three green rows", peak, "%.1f MiB",
                "no limit");
    return true;
}
