// Device link over a real pseudo-terminal against the simulated unit: the serial layer, the line
// settings and the exchanges as the program runs them.
#include "devices.h"
#include "platform_services.h"
#include "runtime.h"
#include "runtime_testing.h"
#include "sim_process.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Popups = std::vector<std::pair<std::string, std::string>>;

// Each test points TAMSEL_COM9 at a link path, starts the simulated unit on that path and then
// drives port 9 through the program's own device calls. A timer supplies the ticks that the
// panel's timeout timer would otherwise give.
class PtyLinkTest : public ::testing::Test {
  protected:
    // Port 9 must agree with the TAMSEL_COM9 variable set in SetUp; changing one without the other
    // leaves the program opening a port the unit is not on.
    static constexpr int PORT = 9;
    SimProcess sim;
    Popups popups;
    std::string link;

    void SetUp() override {
        // The process id in the name keeps two test runs on one machine from sharing a link.
        link = testing::TempDir() + "tamsel-link-" + std::to_string(getpid());
        // Overwrite is on (the 1), so a value left by an earlier test in this process, such as the
        // missing device PortThatDoesNotExistFailsToOpen sets, is replaced.
        setenv("TAMSEL_COM9", link.c_str(), 1);
        // Message boxes are recorded instead of shown, so a test can assert exactly which popups
        // an exchange raised; TearDown removes the hook again.
        SetPopupHook([this](const std::string &title, const std::string &text) {
            popups.emplace_back(title, text);
        });
        // These program globals are set to 0 before each test, so nothing a previous test left in
        // them carries into this one.
        Dv3MsPnt = 0;
        Dv3MsRdy = 0;
        // XrayTimeSlice is the callback the panels bind to the timeout timer; calling it every 20
        // ms stands in for that timer, since no panel is displayed here.
        QObject::connect(&ticker, &QTimer::timeout,
                         [] { XrayTimeSlice(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0); });
        ticker.start(20);
    }

    void TearDown() override {
        // The ticker stops first so that no tick runs while the port is being closed, and the port
        // is closed before the unit that serves the link is stopped.
        ticker.stop();
        CloseDv3(PORT);
        SetPopupHook({});
        sim.stop();
    }

    void StartUnit(std::vector<std::string> options) {
        // The unit always gets --echo and --link: it echoes every command it receives, which
        // Received reads back, and it serves on the path TAMSEL_COM9 names. An ASSERT failing here
        // returns only from this helper, not from the calling test.
        options.insert(options.end(), {"--echo", "--link", link});
        ASSERT_TRUE(sim.start(options)) << sim.error();
        // InitDevices answers 1 when port 9 opens.
        ASSERT_EQ(InitDevices(PORT), 1);
    }

    // The commands the unit received, in order, as its echo lines.
    std::vector<std::string> Received() {
        // Reads until one read gives no line, so the list holds the echoes the unit had sent by
        // the time it went quiet.
        std::vector<std::string> lines;
        while (auto line = sim.readLine(200))
            lines.push_back(*line);
        return lines;
    }

  private:
    QTimer ticker;
};

// Reading the three timers sends TGADC, TGDDF and TGWF2. The write of 250 is followed by a second
// TGADC before "?" and SVA9 appear. The list must match in full and in order. 65535 for wash must
// come back unchanged.
TEST_F(PtyLinkTest, ReadsAndWritesEachTimerWithTheExactCommands) {
    StartUnit({"--aspiration", "25", "--delay", "3", "--wash", "65535"});
    int a = 0, d = 0, w = 0;
    EXPECT_EQ(GetTamselTimer('A', &a), 1);
    EXPECT_EQ(GetTamselTimer('D', &d), 1);
    EXPECT_EQ(GetTamselTimer('W', &w), 1);
    EXPECT_EQ(a, 25);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(w, 65535);
    EXPECT_EQ(SetTamselTimer('A', 250), 1);
    EXPECT_EQ(VerifyTamsel(0), 1);
    // Dv3Ms is expected to hold "KX_" somewhere after the verify.
    EXPECT_STRNE(strstr(Dv3Ms, "KX_"), nullptr);
    EXPECT_EQ(Received(),
              std::vector<std::string>({"TGADC", "TGDDF", "TGWF2", "TA00FA7C", "TGADC", "?", "SVA9"}));
    EXPECT_TRUE(popups.empty());
}

// Each option makes the unit shape its reply differently. The same read of 170 and write of 171
// must succeed under every shape. The unit is stopped at the end of each round so that StartUnit
// can start it again with the next shape; shape[0] names the round in a failure message.
TEST_F(PtyLinkTest, ShapedRepliesAreAssembledAsTheUnitMeantThem) {
    const std::vector<std::string> shapes[] = {
        {"--split-gap-ms", "3"}, {"--top-bit"}, {"--lf"}, {"--noise"}, {"--pace"},
    };
    for (const auto &shape : shapes) {
        std::vector<std::string> options = shape;
        options.insert(options.end(), {"--delay", "170"});
        StartUnit(options);
        int count = 0;
        EXPECT_EQ(GetTamselTimer('D', &count), 1) << shape[0];
        EXPECT_EQ(count, 170) << shape[0];
        EXPECT_EQ(SetTamselTimer('D', 171), 1) << shape[0];
        sim.stop();
    }
    EXPECT_TRUE(popups.empty());
}

// The unit's reply line runs to 300 characters. The read must fail (0), print the overrun notice
// to stdout, and still leave Dv3Gate at 1, as the timeout and hang-up cases also require.
TEST_F(PtyLinkTest, OverlongLinesPrintTheOverrunAndTheExchangeStillEnds) {
    StartUnit({"--overlong", "300"});
    testing::internal::CaptureStdout();
    int count = 0;
    int result = GetTamselTimer('A', &count);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_NE(printed.find("GetDv3 buffer overrun\r\n"), std::string::npos);
    EXPECT_EQ(Dv3Gate, 1);
}

// A unit that never answers: the read returns 0 and count keeps its -1, so a failed read does not
// write its target. TamselTOut ends at 0, and exactly one popup is raised with the read-error
// text.
TEST_F(PtyLinkTest, SilentUnitEndsTheExchangeByTimeout) {
    StartUnit({"--silent"});
    int count = -1;
    EXPECT_EQ(GetTamselTimer('A', &count), 0);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(TamselTOut, 0);
    EXPECT_EQ(popups, Popups({{"Communication Error", "Dorvan System timer read error"}}));
    // The verify fails the same way, without a second popup being recorded.
    EXPECT_EQ(VerifyTamsel(0), 0);
    EXPECT_EQ(Dv3Gate, 1);
}

// The cause the status lines show comes from the bytes of the exchange that failed, for a read
// and for an identification alike; an exchange the unit answered clears it.
TEST_F(PtyLinkTest, FailedExchangeSaysWhyTheUnitDoesNotAnswer) {
    // Each unit option yields one cause, and the read and VerifyTamsel must both produce it.
    // --bad-value gives no cause: it is the one row whose verify succeeds.
    const struct {
        std::vector<std::string> unit;
        const char *cause; // how the status lines' cause begins; "" for none
    } cases[] = {
        {{"--silent"}, "no answer"},
        {{"--loopback"}, "echo"},
        {{"--loopback", "--top-bit"}, "echo"},
        {{"--local-echo"}, "echo"},
        {{"--garble"}, "not the unit"},
        {{"--overlong", "300"}, "not the unit"},
        {{"--bad-value"}, ""},
    };
    // static, so the capture-less lambda passed as the hook can write it.
    static PortStatus picture;
    SetPortStatusHook([](const PortStatus &status) { picture = status; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit[0]);
        StartUnit(c.unit);
        int count = 0;
        EXPECT_EQ(GetTamselTimer('A', &count), 0);
        // Only the cause's beginning is compared. For the "" row this compares two empty strings,
        // so the next check requires that row's cause to be empty exactly.
        EXPECT_EQ(picture.cause.substr(0, strlen(c.cause)), c.cause);
        EXPECT_EQ(picture.cause.empty(), !*c.cause);
        // The port is marked answered before the verify, so the cause seen afterwards must come
        // from the verify's own exchange, not linger from the read.
        SetComReplyCause(PORT, REPLY_ANSWERED);
        EXPECT_EQ(VerifyTamsel(0), c.unit[0] == "--bad-value" ? 1 : 0);
        EXPECT_EQ(picture.cause.substr(0, strlen(c.cause)), c.cause);
        sim.stop();
    }
    // A silent unit sets a cause again. After "silent off" the unit answers the verify, and that
    // answered exchange must clear the cause to "".
    StartUnit({"--silent"});
    EXPECT_EQ(VerifyTamsel(0), 0);
    EXPECT_NE(picture.cause, "");
    sim.send("silent off");
    EXPECT_EQ(VerifyTamsel(0), 1);
    EXPECT_EQ(picture.cause, "");
    // The hook is removed because picture is static and would otherwise keep receiving updates
    // from later tests.
    SetPortStatusHook(nullptr);
}

TEST_F(PtyLinkTest, UnitHangingUpEndsTheExchangeAndTheLinkCanBeReopened) {
    StartUnit({});
    // After the unit hangs up, both the read and the write of 5 must fail, and Dv3Gate must still
    // end at 1.
    sim.send("hangup");
    int count = 0;
    EXPECT_EQ(GetTamselTimer('A', &count), 0);
    EXPECT_EQ(SetTamselTimer('A', 5), 0);
    EXPECT_EQ(Dv3Gate, 1);

    sim.send("reopen");
    // The unit announces the reopened link with a line starting "PATH "; echo lines before it are
    // skipped. The test waits for it so the program does not reopen before the link exists.
    auto line = sim.readLine(2000);
    while (line && line->rfind("PATH ", 0) != 0)
        line = sim.readLine(2000);
    ASSERT_TRUE(line.has_value());
    // Closing and then opening port 9 again must give a working link: with no options the unit
    // reports aspiration 25.
    EXPECT_EQ(CloseDv3(PORT), 1);
    ASSERT_EQ(InitDv3(PORT), 1);
    EXPECT_EQ(GetTamselTimer('A', &count), 1);
    EXPECT_EQ(count, 25);
}

TEST_F(PtyLinkTest, PortThatDoesNotExistFailsToOpen) {
    // Points port 9 at a path that does not exist, so InitDevices fails with 0. Port numbers 0 and
    // -3 are refused by InitDv3 as well.
    setenv("TAMSEL_COM9", "/dev/tamsel-no-such-port-9", 1);
    EXPECT_EQ(InitDevices(PORT), 0);
    EXPECT_EQ(InitDv3(0), 0);
    EXPECT_EQ(InitDv3(-3), 0);
}

} // namespace
