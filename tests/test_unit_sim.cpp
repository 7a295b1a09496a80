// The simulated unit over a real pty: its answers, its fault and shaping options, its control
// channel and its symlink, seen from a raw client end as the serial layer would see them.
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Upper bound for an answer to arrive. readLines returns as soon as the expected CRs are in, so
// this bound only matters when an answer is missing.
constexpr int ANSWER_TIMEOUT_MS = 5000;
// Window in which no byte may arrive: long enough to show silence, yet shorter than the 600 ms
// "late" hold below.
constexpr int SILENCE_MS = 300;

// The client end of the pty, raw, non-blocking.
class Line {
  public:
    // If the open fails, fd stays -1 and isOpen reports it. Raw mode keeps the client side from
    // translating CR or LF, so the tests see the bytes exactly as sent.
    explicit Line(const std::string &path) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
    }
    ~Line() {
        if (fd >= 0)
            close(fd);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool isOpen() const { return fd >= 0; }
    bool hungUp() const { return gone; }

    void send(const std::string &bytes) {
        // A short write fails the test rather than leaving part of a command unsent.
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until `lines` carriage returns (bit 7 ignored) have come, the line hangs up, or
    // timeoutMs passes; chunks counts the reads that delivered bytes.
    std::string readLines(int lines, int timeoutMs, int *chunks = nullptr) {
        std::string got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Recounts the whole buffer on each pass. Masking bit 7 lets a --top-bit CR (0x8D) still
        // count as a line end.
        auto crs = [&] {
            return std::count_if(got.begin(), got.end(), [](char c) { return (c & 0x7F) == '\r'; });
        };
        // Stops at the first of: enough CRs, a hangup, or the deadline. Bytes after the last
        // wanted CR in the final chunk stay in the result.
        while (crs() < lines && !gone) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd p = {fd, POLLIN, 0};
            // A deadline already passed, a poll timeout or a poll error all end the read with
            // whatever has come so far.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                if (chunks)
                    ++*chunks;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                gone = true;
            }
        }
        return got;
    }

    // Sends a command and returns the answer of `lines` lines.
    std::string ask(const std::string &command, int lines) {
        send(command);
        return readLines(lines, ANSWER_TIMEOUT_MS);
    }

  private:
    int fd = -1;
    bool gone = false;
};

// Uses the same bit-7-blind CR count as readLines, so a step's expected answer fixes how many
// lines ask waits for.
int CountLines(const std::string &bytes) {
    return static_cast<int>(
        std::count_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0x7F) == '\r'; }));
}

std::string LinkTarget(const std::string &link) {
    char target[PATH_MAX];
    // readlink does not terminate the text, so the returned length builds the string; on failure
    // the result is empty.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

struct Step {
    std::string command;
    std::string answer;
};

TEST(UnitSim, AnswersEveryCommandWithItsFramingAndEchoesIt) {
    SimProcess sim;
    // Counts are decimal: aspiration 25 is 0x19, delay 10 is 0x0A, wash 50 is 0x32. The id with
    // percent sequences must come back byte for byte.
    ASSERT_TRUE(sim.start(
        {"--echo", "--aspiration", "25", "--delay", "10", "--wash", "50", "--id", "KX_%s%n%x"}))
        << sim.error();
    Line line(sim.path());
    ASSERT_TRUE(line.isOpen());

    // The checksum is the byte sum of the text before it, mod 256, as two upper-case hex digits.
    // "TGA" sums to 0xDC, giving TGADC; "TGA0019" sums to 0x1A6, giving A6. The write "TA0123"
    // sums to 0x15B, giving 5B.
    const std::vector<Step> steps = {
        {"TGADC\r", "T$\rTGA0019A6\r"},
        {"TGDDF\r", "T$\rTGD000AB0\r"},
        {"TGWF2\r", "T$\rTGW0032B7\r"},
        {"SVA9\r", "S$\rKX_%s%n%x\r"},
        {"?\r", "RDY\r"},
        {"TGADD\r", "E!\r"},              // checksum off by one
        {"TGAdc\r", "E!\r"},              // checksum digits must be upper case
        {"TGXF3\r", "E!\r"},              // no timer X
        {"A\x01\\\r", "E!\r"},            // echoed escaped
        {"TA01235B\r", "T$\r"},           // write 0x0123 ...
        {"TGADC\r\n", "T$\rTGA0123A2\r"}, // ... reads back, LF ignored
    };
    // Each answer is read by its own CR count, so a missing or extra line fails the step that
    // caused it.
    for (const Step &s : steps)
        EXPECT_EQ(line.ask(s.command, CountLines(s.answer)), s.answer) << s.command;

    // With --echo, each command is printed without its CR, in arrival order. The byte 0x01 and the
    // backslash print as \xHH.
    const std::vector<std::string> echoed = {"TGADC",       "TGDDF",    "TGWF2", "SVA9",
                                             "?",           "TGADD",    "TGAdc", "TGXF3",
                                             "A\\x01\\x5C", "TA01235B", "TGADC"};
    // value_or turns a missing line into a visible mismatch instead of an empty optional.
    for (const std::string &expected : echoed)
        EXPECT_EQ(sim.readLine(ANSWER_TIMEOUT_MS).value_or("<none>"), expected);
}

TEST(UnitSim, FaultAndShapingOptionsChangeTheBytesSent) {
    struct Case {
        std::vector<std::string> options;
        std::vector<Step> steps;
    };
    // --loopback sets both local echo and silent, so only the command comes back. --overlong 30
    // sends a to z and then "abcd". --garble XORs every byte but the CR with 0x55, so "T$" arrives
    // as 0x01 and 'q'.
    const std::vector<Case> cases = {
        {{"--wrong-ack"}, {{"TGADC\r", "T#\r"}, {"TA01235B\r", "T#\r"}, {"SVA9\r", "S#\r"}}},
        {{"--bad-value"}, {{"TGADC\r", "T$\rTGAZZZZ44\r"}}},
        {{"--readback-differs"}, {{"TA01235B\r", "T$\r"}, {"TGADC\r", "T$\rTGA0124A3\r"}}},
        {{"--top-bit"}, {{"?\r", "\xD2\xC4\xD9\x8D"}}},
        {{"--lf"}, {{"TGADC\r", "T$\r\nTGA0019A6\r\n"}}},
        {{"--overlong", "30"}, {{"?\r", "abcdefghijklmnopqrstuvwxyzabcd\rRDY\r"}}},
        {{"--pace"}, {{"SVA9\r", "S$\rKX_DORVAN PUMP 2.3\r"}}},
        {{"--local-echo"}, {{"TGADC\r", "TGADC\rT$\rTGA0019A6\r"}, {"X\r", "X\rE!\r"}}},
        {{"--loopback"}, {{"TGADC\r", "TGADC\r"}, {"SVA9\r", "SVA9\r"}}},
        {{"--garble"}, {{"TGADC\r", "\001q\r\001\022\024eedl\024c\r"}}},
    };
    for (const Case &c : cases) {
        // A fresh simulator per case keeps faults and written counts from carrying over.
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.options)) << sim.error();
        Line line(sim.path());
        for (const Step &s : c.steps)
            EXPECT_EQ(line.ask(s.command, CountLines(s.answer)), s.answer)
                << c.options[0] << " " << s.command;
    }
}

TEST(UnitSim, SplitGapSendsTheReplyInPieces) {
    SimProcess sim;
    // With one byte every 20 ms, the 17-byte reply spreads over about 340 ms and cannot arrive in
    // one read.
    ASSERT_TRUE(sim.start({"--split-gap-ms", "20", "--id", "KX_1234567890"})) << sim.error();
    Line line(sim.path());
    line.send("SVA9\r");
    int chunks = 0;
    EXPECT_EQ(line.readLines(2, ANSWER_TIMEOUT_MS, &chunks), "S$\rKX_1234567890\r");
    EXPECT_GT(chunks, 1);
}

TEST(UnitSim, NoiseBetweenRepliesIsOnlyWhatTheReceiverDrops) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--noise", "--seed", "3"})) << sim.error();
    Line line(sim.path());
    // Two commands in one write give two answers, each followed by one to three noise bytes.
    line.send("?\r?\r");
    std::string got = line.readLines(2, ANSWER_TIMEOUT_MS);
    const auto noise =
        std::count_if(got.begin(), got.end(), [](char c) { return c == '\n' || c == '\x1a'; });
    // Noise follows every reply line, and the first reply's noise arrives before the second reply,
    // so at least one noise byte is always read.
    EXPECT_GE(noise, 1);
    // Removing the LF and SUB bytes must leave exactly the two status lines.
    got.erase(
        std::remove_if(got.begin(), got.end(), [](char c) { return c == '\n' || c == '\x1a'; }),
        got.end());
    EXPECT_EQ(got, "RDY\rRDY\r");
}

TEST(UnitSim, ControlChannelChangesTheUnitMidRun) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({})) << sim.error();
    Line line(sim.path());

    // 4660 is 0x1234, so the wash read answers TGW1234 with checksum BC (0xF2 + 0xCA = 0x1BC).
    ASSERT_TRUE(sim.send("set W 4660"));
    EXPECT_EQ(line.ask("TGWF2\r", 2), "T$\rTGW1234BC\r");

    ASSERT_TRUE(sim.send("silent on"));
    line.send("TGWF2\r");
    // Silent mode drops the answer, but the command's bytes are still counted as received.
    EXPECT_EQ(line.readLines(1, SILENCE_MS), "");

    ASSERT_TRUE(sim.send("silent off"));
    EXPECT_EQ(line.ask("TGWF2\r", 2), "T$\rTGW1234BC\r");
    // Three commands in, two answers out, the silenced command's included.
    ASSERT_TRUE(sim.send("count"));
    // 3 commands of 6 bytes give 18 received; 2 answers of 3 + 10 bytes give 26 sent.
    EXPECT_EQ(sim.readLine(ANSWER_TIMEOUT_MS), std::optional<std::string>("COUNT 18 26"));

    ASSERT_TRUE(sim.send("inject 00580d"));
    // Injected bytes go out at once, outside any answer; the explicit length keeps the leading NUL
    // in the expected string.
    EXPECT_EQ(line.readLines(1, ANSWER_TIMEOUT_MS), std::string("\0X\r", 3));
    // The next command's answers are held 600 ms: the 300 ms read sees nothing, and the following
    // read gets the whole answer.
    ASSERT_TRUE(sim.send("late 600"));
    line.send("TGWF2\r");
    EXPECT_EQ(line.readLines(1, SILENCE_MS), "");
    EXPECT_EQ(line.readLines(2, ANSWER_TIMEOUT_MS), "T$\rTGW1234BC\r");
    EXPECT_EQ(line.ask("TGWF2\r", 2), "T$\rTGW1234BC\r") << "late holds one command's answers";
    ASSERT_TRUE(sim.send("local-echo on"));
    // With local echo the command comes back before its answer, so two lines are read.
    EXPECT_EQ(line.ask("?\r", 2), "?\rRDY\r");
    ASSERT_TRUE(sim.send("local-echo off"));
    EXPECT_EQ(line.ask("?\r", 1), "RDY\r");

    ASSERT_TRUE(sim.send("hangup"));
    // This read ends at the hangup, not at the timeout; only the flag it sets is checked.
    line.readLines(1, ANSWER_TIMEOUT_MS);
    EXPECT_TRUE(line.hungUp());

    ASSERT_TRUE(sim.send("quit"));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(UnitSim, LinkFollowsReopenAndGoesAwayOnStop) {
    // mkdtemp replaces the XXXXXX in place, so the array then holds the new directory's name.
    char dirTemplate[] = "/tmp/unit-sim-test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string link = dir + "/unit";
    // A dangling symlink already at the path must be replaced, not refused, when the simulator
    // starts.
    ASSERT_EQ(symlink("/nonexistent/stale-pty", link.c_str()), 0);

    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", link})) << sim.error();
    EXPECT_EQ(LinkTarget(link), sim.path());
    Line first(link);
    EXPECT_EQ(first.ask("?\r", 1), "RDY\r");

    ASSERT_TRUE(sim.send("reopen"));
    const std::string pathLine = sim.readLine(ANSWER_TIMEOUT_MS).value_or("");
    // The line must start with "PATH /"; substr(5) drops "PATH " and leaves the new slave path.
    ASSERT_EQ(pathLine.rfind("PATH /", 0), 0u) << pathLine;
    EXPECT_EQ(LinkTarget(link), pathLine.substr(5));
    // Reopen closes the old pty, so the client still holding it sees a hangup.
    first.readLines(1, ANSWER_TIMEOUT_MS);
    EXPECT_TRUE(first.hungUp());
    Line second(link);
    EXPECT_EQ(second.ask("?\r", 1), "RDY\r");

    EXPECT_EQ(sim.stop(), 0);
    struct stat st;
    // On stop, the simulator unlinks the link only while it still points at its own slave, which
    // it does here, so lstat must fail.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    // The link is gone by then, so the directory is empty and rmdir can remove it.
    rmdir(dir.c_str());
}

// What one run of reads shows: the bytes on the wire and the FAULT lines.
std::pair<std::string, std::vector<std::string>> RunReads(int reads) {
    SimProcess sim;
    // With fault rate 3 and seed 11, each fault-capable exchange is drawn from the same random
    // sequence on every run.
    EXPECT_TRUE(sim.start({"--echo", "--fault-rate", "3", "--seed", "11"})) << sim.error();
    Line line(sim.path());
    std::string commands;
    for (int i = 0; i < reads; ++i)
        commands += "TGADC\r";
    // The attention command is never faulted: its answer marks the end of the run.
    line.send(commands + "?\r");
    std::string wire;
    // A faulted read may send nothing or only "T#", so the end is found by the trailing "RDY\r"
    // rather than by a line count. An empty read stops a run that never finishes.
    while (wire.size() < 4 || wire.compare(wire.size() - 4, 4, "RDY\r") != 0) {
        const std::string more = line.readLines(1, ANSWER_TIMEOUT_MS);
        if (more.empty())
            break;
        wire += more;
    }
    std::vector<std::string> faults;
    // A FAULT line is printed right after the echo of its command, and the echo of "?" comes last,
    // so reading stops there; echo lines are skipped.
    for (std::optional<std::string> l; (l = sim.readLine(ANSWER_TIMEOUT_MS)) && *l != "?";)
        if (l->rfind("FAULT ", 0) == 0)
            faults.push_back(*l);
    return {wire, faults};
}

TEST(UnitSim, FaultRateReportsEveryFaultAndRepeatsWithTheSeed) {
    const int reads = 30;
    const auto [wire, faults] = RunReads(reads);
    ASSERT_FALSE(faults.empty());
    // With no write before the reads, only the silent, wrong-ack and bad-value faults can occur,
    // never a differing read-back.
    for (const std::string &f : faults)
        EXPECT_EQ(f, "FAULT TGADC");
    const std::string normal = "T$\rTGA0019A6\r";
    size_t intact = 0;
    // A bad-value answer also starts with "T$\r" but never matches the full normal answer, so each
    // intact answer is counted once.
    for (size_t at = wire.find(normal); at != std::string::npos; at = wire.find(normal, at + 1))
        ++intact;
    // Each read either answers intact or prints one FAULT line, so the two counts add up to the
    // number of reads.
    EXPECT_EQ(intact + faults.size(), static_cast<size_t>(reads));

    // A second run with the same seed and commands must give the same bytes and the same faults.
    const auto [wireAgain, faultsAgain] = RunReads(reads);
    EXPECT_EQ(wireAgain, wire);
    EXPECT_EQ(faultsAgain, faults);
}

} // namespace
