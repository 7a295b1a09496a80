// Panels and controls: the real Tamsel.uir in real offscreen windows, driven as the operator would.
#include "Tamsel.h"
#include "platform_services.h"
#include "runtime.h"
#include "runtime_testing.h"
#include "test_os.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each recorded menu call carries the menu bar's handle in its event field, which the menu test
// expects to be MENU_BAR; the item numbers are the ones the resource's menu items deliver.
enum { MENU_BAR = 1, MENU_COMM_SETUP = 2, MENU_EXIT = 3, MENU_ABOUT = 4 };

// One callback invocation as a recorder saw it. For menu callbacks, id is the menu item and event
// is the menu bar handle (see RecordMenu).
struct Call {
    std::string callback;
    int panel;
    int id; // control number, or menu item
    int event;
};
// Global because the callbacks are plain function pointers with no way to reach a fixture; tests
// clear it before the calls they count.
std::vector<Call> Calls;

// One recorder per name, so a test sees which name the resource bound to which element.
const char *const CONTROL_NAMES[] = {
    "AspirationChange", "DelayChange", "WashChange",      "UpdateAspiration",
    "UpdateDelay",      "UpdateWash",  "RefreshAll",      "AquireTimeSlice",
    "XrayTimeSlice",    "CancelSetUp", "CloseSetUpPanel",
};
const char *const MENU_NAMES[] = {"AboutCallback", "ExitCallback", "CommSetUpCallback"};

// One instantiation per index gives each name a distinct function, and the name is read from
// CONTROL_NAMES at the same index. It returns 0 for every event.
template <int N> int RecordControl(int panel, int control, int event, void *, int, int) {
    Calls.push_back({CONTROL_NAMES[N], panel, control, event});
    return 0;
}
// The menu bar handle goes into the event field, since a menu callback has no event.
template <int N> void RecordMenu(int menuBar, int menuItem, void *, int panel) {
    Calls.push_back({MENU_NAMES[N], panel, menuItem, menuBar});
}
// Panel callbacks have no control, so id is recorded as 0.
int RecordPanel(int panel, int event, void *, int, int) {
    Calls.push_back({"MainPanelCallback", panel, 0, event});
    return 0;
}

// Each entry fills only the slot for its kind: control, panel or menu. LoadPanel refuses a
// resource that names a callback missing here, or one bound to the wrong kind (see
// DefectiveResourcesAreNotLoaded).
const CallbackName CALLBACKS[] = {
    {CONTROL_NAMES[0], RecordControl<0>, nullptr, nullptr},
    {CONTROL_NAMES[1], RecordControl<1>, nullptr, nullptr},
    {CONTROL_NAMES[2], RecordControl<2>, nullptr, nullptr},
    {CONTROL_NAMES[3], RecordControl<3>, nullptr, nullptr},
    {CONTROL_NAMES[4], RecordControl<4>, nullptr, nullptr},
    {CONTROL_NAMES[5], RecordControl<5>, nullptr, nullptr},
    {CONTROL_NAMES[6], RecordControl<6>, nullptr, nullptr},
    {CONTROL_NAMES[7], RecordControl<7>, nullptr, nullptr},
    {CONTROL_NAMES[8], RecordControl<8>, nullptr, nullptr},
    {CONTROL_NAMES[9], RecordControl<9>, nullptr, nullptr},
    {CONTROL_NAMES[10], RecordControl<10>, nullptr, nullptr},
    {MENU_NAMES[0], nullptr, nullptr, RecordMenu<0>},
    {MENU_NAMES[1], nullptr, nullptr, RecordMenu<1>},
    {MENU_NAMES[2], nullptr, nullptr, RecordMenu<2>},
    {"MainPanelCallback", nullptr, RecordPanel, nullptr},
};
const int CALLBACK_COUNT = sizeof CALLBACKS / sizeof CALLBACKS[0];

// Keeps the matching calls in the order they were recorded.
std::vector<Call> CallsWith(const std::string &callback, int event) {
    std::vector<Call> found;
    for (const Call &call : Calls)
        if (call.callback == callback && call.event == event)
            found.push_back(call);
    return found;
}

// Lets the loop run until done() holds; the bound only keeps a broken build from hanging.
void RunEventsUntil(const std::function<bool()> &done) {
    QDeadlineTimer bound(10000);
    // Returns on either condition, so callers check what they waited for afterwards.
    while (!done() && !bound.hasExpired())
        ProcessSystemEvents();
}

void RunEventsFor(int milliseconds) {
    QDeadlineTimer end(milliseconds);
    // The condition is the deadline itself, so events keep being processed for the whole interval.
    RunEventsUntil([&end] { return end.hasExpired(); });
}

QString ResourceText() {
    // Reads the resource from beside the test program, where LoadPanel looks for a relative name.
    // With EXPECT, a missing file gives empty text and the test goes on to fail on its own checks.
    QFile file(QDir(QCoreApplication::applicationDirPath()).filePath("Tamsel.uir"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromUtf8(file.readAll());
}

class Panels : public testing::Test {
  protected:
    int mainPanel = 0;
    int setUpPanel = 0;

    void SetUp() override {
        // Registration must come before LoadPanel, because loading binds the resource's callback
        // names.
        RegisterCallbacks(CALLBACKS, CALLBACK_COUNT);
        mainPanel = LoadPanel(0, "Tamsel.uir", MAIN_PANEL);
        ASSERT_GT(mainPanel, 0);
        // The setup panel is loaded with the main panel as its parent.
        setUpPanel = LoadPanel(mainPanel, "Tamsel.uir", SETUP_PANEL);
        ASSERT_GT(setUpPanel, 0);
        // Cleared after loading, so only calls made in a test body are counted.
        Calls.clear();
    }
    void TearDown() override {
        // Panels are hidden, not discarded; each test's SetUp loads fresh ones.
        HidePanel(setUpPanel);
        HidePanel(mainPanel);
    }
    void Show(int panel) {
        ASSERT_EQ(DisplayPanel(panel), 0);
        // QTest's wait counts a child window as active while its parent still is.
        QWidget *window = PanelWidget(panel);
        RunEventsUntil([window] { return QApplication::activeWindow() == window; });
        ASSERT_EQ(QApplication::activeWindow(), window);
    }
    QDoubleSpinBox *Value(int control) {
        // nullptr when the control is not a spin box, which the tests assert on.
        return qobject_cast<QDoubleSpinBox *>(ControlWidget(mainPanel, control));
    }
};

TEST_F(Panels, EveryControlOfBothPanelsExistsWithItsKind) {
    for (int control : {ASPIRATION_VALUE, DELAY_VALUE, WASH_VALUE}) {
        QDoubleSpinBox *value = Value(control);
        ASSERT_NE(value, nullptr) << control;
        EXPECT_EQ(value->minimum(), 0.0);
        // The range tops at 6553.5 with one decimal.
        EXPECT_EQ(value->maximum(), 6553.5);
        EXPECT_EQ(value->decimals(), 1);
    }
    for (int control : {ASPIRATION_LAMP, DELAY_LAMP, WASH_LAMP}) {
        int color = 0;
        EXPECT_EQ(GetCtrlAttribute(mainPanel, control, ATTR_ON_COLOR, &color), 0) << control;
    }
    for (int control : {ASPIRATION_WRITE, DELAY_WRITE, WASH_WRITE, REFRESH})
        EXPECT_NE(qobject_cast<QAbstractButton *>(ControlWidget(mainPanel, control)), nullptr);
    for (int control : {START_UP_TIMER, TIMEOUT_TIMER}) {
        ASSERT_NE(ControlWidget(mainPanel, control), nullptr);
        // Timer controls exist as widgets but are never shown.
        EXPECT_TRUE(ControlWidget(mainPanel, control)->isHidden());
    }
    auto *ring = qobject_cast<QComboBox *>(ControlWidget(setUpPanel, COM_PORT_RING));
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->count(), 4);
    for (int i = 0; i < ring->count(); i++)
        EXPECT_TRUE(ring->itemText(i).startsWith(QStringLiteral("COM%1").arg(i + 1)));
    for (int control : {SETUP_OK, SETUP_CANCEL})
        EXPECT_NE(qobject_cast<QAbstractButton *>(ControlWidget(setUpPanel, control)), nullptr);
    // No port has been opened in this process.
    const QList<QLabel *> labels = PanelWidget(mainPanel)->findChildren<QLabel *>();
    // The status line is found by its "portStatus" property, not by text or object name.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->property("portStatus").toBool() &&
               label->text() == "No serial port opened yet";
    }));

    // The setup panel is a window of its own that leaves the main panel usable.
    QWidget *setUp = PanelWidget(setUpPanel);
    EXPECT_TRUE(setUp->isWindow());
    EXPECT_EQ(setUp->parentWidget(), PanelWidget(mainPanel));
    EXPECT_EQ(setUp->windowModality(), Qt::NonModal);
}

TEST_F(Panels, RelativeResourceNameIsFoundBesideTheProgramNotInTheWorkingDirectory) {
    QTemporaryDir elsewhere;
    const QString before = QDir::currentPath();
    // The working directory is moved to an empty folder so a relative name cannot resolve there,
    // and it is restored before the result is checked.
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    const int panel = LoadPanel(0, "Tamsel.uir", MAIN_PANEL);
    QDir::setCurrent(before);
    EXPECT_GT(panel, 0);
}

TEST(PanelResource, DefectiveResourcesAreNotLoaded) {
    // The text in front of a write button's valueControl number. Replacing the number that follows
    // makes the button name another control.
    const QString WRITES = "\"valueControl\" stdset=\"0\">\n           <number>";
    const QString WRITES_ASPIRATION = WRITES + "2</number>";
    struct Case {
        const char *what;
        QString from, to; // edit applied to the real resource; empty from: no edit
        int resourceId;
        bool truncate;
        int expected;
    };
    // Each case differs from the real resource by one edit. Only the unaltered copy must load:
    // expected 1 means any handle above 0.
    const Case cases[] = {
        {"unaltered copy", {}, {}, MAIN_PANEL, false, 1},
        {"unknown resource", {}, {}, 3, false, RT_ERR_NO_UI},
        {"malformed file", {}, {}, MAIN_PANEL, true, RT_ERR_NO_UI},
        {"unregistered control callback", "WashChange<", "WashChanged<", MAIN_PANEL, false,
         RT_ERR_NO_UI},
        {"unregistered menu callback", "AboutCallback<", "AboutBox<", MAIN_PANEL, false,
         RT_ERR_NO_UI},
        {"control callback bound to the panel", "MainPanelCallback<", "RefreshAll<", MAIN_PANEL,
         false, RT_ERR_NO_UI},
        {"repeated control number", "<number>14</number>", "<number>13</number>", MAIN_PANEL, false,
         RT_ERR_NO_UI},
        {"no resourceId", "\"resourceId\"", "\"resourceNumber\"", MAIN_PANEL, false, RT_ERR_NO_UI},
        {"write button naming a lamp", WRITES_ASPIRATION, WRITES + "6</number>", MAIN_PANEL, false,
         RT_ERR_NO_UI},
        {"write button naming no control", WRITES_ASPIRATION, WRITES + "99</number>", MAIN_PANEL,
         false, RT_ERR_NO_UI},
    };
    RegisterCallbacks(CALLBACKS, CALLBACK_COUNT);
    QTemporaryDir dir;
    const QString original = ResourceText();
    for (const Case &c : cases) {
        QString text = original;
        if (!c.from.isEmpty()) {
            // If the text to edit is missing, the case fails instead of quietly testing an
            // unedited copy.
            ASSERT_TRUE(text.contains(c.from)) << c.what;
            text.replace(c.from, c.to);
        }
        if (c.truncate)
            text.truncate(text.size() / 2);
        const QString path = dir.filePath("edited.uir");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        const int result = LoadPanel(0, path.toLocal8Bit().constData(), c.resourceId);
        if (c.expected > 0)
            EXPECT_GT(result, 0) << c.what;
        else
            EXPECT_EQ(result, c.expected) << c.what;
    }
    EXPECT_EQ(LoadPanel(0, "no-such-resource.uir", MAIN_PANEL), RT_ERR_NO_UI);
    // A device in the resource's place: read up to a bound, not for ever.
    if (!WhyNoPosixDevices()) {
        EXPECT_EQ(LoadPanel(0, "/dev/zero", MAIN_PANEL), RT_ERR_NO_UI);
    }
    // A null name and a parent handle that does not exist are argument errors, not a missing UI.
    EXPECT_EQ(LoadPanel(0, nullptr, MAIN_PANEL), RT_ERR_ARGUMENT);
    EXPECT_EQ(LoadPanel(9999, "Tamsel.uir", SETUP_PANEL), RT_ERR_ARGUMENT);
}

// Loading a panel builds the whole form; the program's next load takes its panel from there.
// Each load must still see the file as it is then, and get a panel of its own.
TEST(PanelResource, EachLoadGetsItsOwnPanelAsTheFileIsThen) {
    RegisterCallbacks(CALLBACKS, CALLBACK_COUNT);
    QTemporaryDir dir;
    const QByteArray path = dir.filePath("edited.uir").toLocal8Bit();
    // An ASSERT inside this lambda returns only from the lambda.
    const auto write = [&path](const QString &setUpTitle) {
        QFile file(QString::fromLocal8Bit(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(ResourceText().replace("Communication setup<", setUpTitle + "<").toUtf8());
    };
    write("Communication setup");
    // The main panel is loaded from the first version of the file. Both later loads must see the
    // edited title and get distinct windows and controls.
    const int main = LoadPanel(0, path.constData(), MAIN_PANEL);
    ASSERT_GT(main, 0);
    write("Communication setup (edited)");
    const int edited = LoadPanel(main, path.constData(), SETUP_PANEL);
    const int again = LoadPanel(main, path.constData(), SETUP_PANEL);
    ASSERT_GT(edited, 0);
    ASSERT_GT(again, 0);
    EXPECT_EQ(PanelWidget(edited)->windowTitle(), "Communication setup (edited)");
    EXPECT_NE(PanelWidget(again), PanelWidget(edited));
    EXPECT_NE(ControlWidget(again, COM_PORT_RING), ControlWidget(edited, COM_PORT_RING));
    for (int panel : {again, edited, main})
        DiscardPanel(panel);
}

// A child panel has a dialog's frame: no minimise or maximise button, a size of its own that the
// operator cannot change, and wide enough for its title, which a window manager would cut.
TEST(PanelResource, AChildPanelIsADialogAsWideAsItsTitle) {
    RegisterCallbacks(CALLBACKS, CALLBACK_COUNT);
    QTemporaryDir dir;
    // A title long enough to be cut if the window took its controls' width alone.
    const QString title = "Communication setup of the pump on bench twelve";
    QFile file(dir.filePath("edited.uir"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ResourceText().replace("Communication setup<", title + "<").toUtf8());
    file.close();
    const QByteArray path = file.fileName().toLocal8Bit();
    const int main = LoadPanel(0, path.constData(), MAIN_PANEL);
    const int setUp = LoadPanel(main, path.constData(), SETUP_PANEL);
    ASSERT_GT(setUp, 0);
    QWidget *window = PanelWidget(setUp);
    EXPECT_EQ(window->windowType(), Qt::Dialog);
    // Neither the minimise nor the maximise hint may be set.
    EXPECT_FALSE(window->windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    ASSERT_EQ(DisplayPanel(setUp), 0);
    // A minimum size equal to the maximum size is what keeps the operator from resizing it.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    QFont bold = window->font();
    bold.setBold(true);
    // The width must exceed the title's advance in the bold form of the window's font.
    EXPECT_GT(window->width(), QFontMetrics(bold).horizontalAdvance(title));
    EXPECT_GE(window->width(), window->sizeHint().width());
    for (int panel : {setUp, main})
        DiscardPanel(panel);
}

TEST_F(Panels, BadHandlesAndWrongKindsOfControlAreRefused) {
    double value = 0;
    int index = 0;
    // Each call must return RT_ERR_ARGUMENT and raise no callback. The mistakes covered include
    // bad handles, wrong kinds of control, a NaN value, a null target, an unknown attribute and an
    // unregistered command name.
    const struct {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"value, no panel", [] { return SetCtrlVal(9999, ASPIRATION_VALUE, 1.0); }},
        {"value, no control", [&] { return SetCtrlVal(mainPanel, 99, 1.0); }},
        {"value of a lamp", [&] { return SetCtrlVal(mainPanel, ASPIRATION_LAMP, 1.0); }},
        {"value, not a number", [&] { return SetCtrlVal(mainPanel, ASPIRATION_VALUE, NAN); }},
        {"value, null target", [&] { return GetCtrlVal(mainPanel, ASPIRATION_VALUE, nullptr); }},
        {"value, panel 0", [&] { return GetCtrlVal(0, ASPIRATION_VALUE, &value); }},
        {"index of a value", [&] { return GetCtrlIndex(mainPanel, ASPIRATION_VALUE, &index); }},
        {"index, no panel", [&] { return SetCtrlIndex(-1, COM_PORT_RING, 0); }},
        {"dim, no control", [&] { return SetCtrlAttribute(mainPanel, 99, ATTR_DIMMED, 1); }},
        {"colour of a value",
         [&] { return SetCtrlAttribute(mainPanel, ASPIRATION_VALUE, ATTR_ON_COLOR, VAL_GREEN); }},
        {"unknown attribute", [&] { return SetCtrlAttribute(mainPanel, ASPIRATION_VALUE, 1, 0); }},
        {"focus to a lamp", [&] { return SetActiveCtrl(mainPanel, ASPIRATION_LAMP); }},
        {"display, no panel", [] { return DisplayPanel(0); }},
        {"hide, no panel", [] { return HidePanel(9999); }},
        {"menu, unknown command", [&] { return TriggerMenuCommand(mainPanel, "Quit"); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), RT_ERR_ARGUMENT) << c.what;
    EXPECT_TRUE(Calls.empty());
}

TEST_F(Panels, ProgramSetValuesAreHeldExactlyAndNeverCommit) {
    // 0.3f widened to double is 0.30000001192092896. It must come back exactly, not rounded to the
    // one decimal shown. 7000 is clamped to 6553.5 and -1 to 0.0.
    const float single = 3 / 10.0f;
    const struct {
        double set, read;
    } cases[] = {{2.5, 2.5}, {single, single}, {7000.0, 6553.5}, {-1.0, 0.0}};
    for (const auto &c : cases) {
        ASSERT_EQ(SetCtrlVal(mainPanel, DELAY_VALUE, c.set), 0);
        double read = -1;
        ASSERT_EQ(GetCtrlVal(mainPanel, DELAY_VALUE, &read), 0);
        EXPECT_EQ(read, c.read) << c.set;
    }
    // Values the program sets raise no callbacks.
    EXPECT_TRUE(Calls.empty());
}

// What assistive technology is told a control holds: its value and the value's text, or "none"
// (no value interface, which platform bridges would read as 0, and no text).
std::string AccessibleValue(QWidget *control) {
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
    // Read first because the "none" answers still report any text a control without a value
    // interface gives.
    const std::string text = accessible->text(QAccessible::Value).toStdString();
    if (!accessible->valueInterface())
        return text.empty() ? "none" : "none, yet says " + text;
    const QVariant value = accessible->valueInterface()->currentValue();
    // QString::number prints the held value in its shortest form: 0 as "0", 2.5 as "2.5".
    return QString::number(value.toDouble()).toStdString() + " \"" + text + "\"";
}

// A value control shows a placeholder, not the 0 it reads, until it holds a value of its own; to
// assistive technology it holds none meanwhile.
TEST_F(Panels, ValueControlsShowAPlaceholderUntilTheyHoldAValue) {
    // Shown so the keystrokes in the operator step reach the wash field.
    Show(mainPanel);
    const struct {
        const char *what;
        std::function<void()> act;
        std::vector<std::string> texts; // aspiration, delay, wash: shown, then told
    } steps[] = {
        {"loaded", [] {}, {"—", "none", "—", "none", "—", "none"}},
        {"dimmed",
         [&] { SetCtrlAttribute(mainPanel, DELAY_VALUE, ATTR_DIMMED, 1); },
         {"—", "none", "—", "none", "—", "none"}},
        {"set to 0 by the program",
         [&] { SetCtrlVal(mainPanel, ASPIRATION_VALUE, 0.0); },
         {"0.0 s", "0 \"0.0\"", "—", "none", "—", "none"}},
        {"made operable",
         [&] { SetCtrlAttribute(mainPanel, DELAY_VALUE, ATTR_DIMMED, 0); },
         {"0.0 s", "0 \"0.0\"", "0.0 s", "0 \"0.0\"", "—", "none"}},
        {"entered by the operator and back to 0",
         [&] {
             Value(WASH_VALUE)->setFocus();
             QTest::keyClick(Value(WASH_VALUE), Qt::Key_Up);
             QTest::keyClick(Value(WASH_VALUE), Qt::Key_Down);
         },
         {"0.0 s", "0 \"0.0\"", "0.0 s", "0 \"0.0\"", "0.0 s", "0 \"0.0\""}},
        {"set by the program",
         [&] { SetCtrlVal(mainPanel, DELAY_VALUE, 2.5); },
         {"0.0 s", "0 \"0.0\"", "2.5 s", "2.5 \"2.5\"", "0.0 s", "0 \"0.0\""}},
    };
    for (const auto &step : steps) {
        step.act();
        std::vector<std::string> texts;
        for (int control : {ASPIRATION_VALUE, DELAY_VALUE, WASH_VALUE}) {
            texts.push_back(Value(control)->text().toStdString());
            texts.push_back(AccessibleValue(Value(control)));
        }
        EXPECT_EQ(texts, step.texts) << step.what;
    }
    // The text being edited is still there for a screen reader to read.
    QAccessibleTextInterface *delay =
        QAccessible::queryAccessibleInterface(Value(DELAY_VALUE))->textInterface();
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(delay->text(0, delay->characterCount()), "2.5 s");
    double read = -1;
    // After Up then Down the wash field reads 0.0.
    ASSERT_EQ(GetCtrlVal(mainPanel, WASH_VALUE, &read), 0);
    EXPECT_EQ(read, 0.0);
}

// Whatever the PC's language, "." and "," are both the decimal point and neither a thousands
// separator; a text that is not one plain number in range commits nothing and the field goes back
// to the value it held. Each row's panel is made under its locale, as the program starts in it.
TEST_F(Panels, OperatorEntryCommitsOnceWhenTheValueChanged) {
    // A marker no row can read, since no entry goes below 0; rows with it commit nothing.
    const double HELD = -1; // nothing committed: the program's own value is read back
    // The 0.3f of the previous test as a double. A row that commits nothing must read exactly this
    // back, shown as "0.3 s" or "0,3 s".
    const double PROGRAM_VALUE = 0.30000001192092896;
    const struct {
        const char *locale;
        int control;
        const char *callback;
        const char *typed; // '#' is the numeric keypad's decimal key
        double read;
        const char *shown;
    } cases[] = {
        {"C", ASPIRATION_VALUE, "AspirationChange", "2.5", 2.5, "2.5 s"},
        {"C", DELAY_VALUE, "DelayChange", "2,5", 2.5, "2.5 s"},
        {"en_US", WASH_VALUE, "WashChange", "1,5", 1.5, "1.5 s"},
        {"C", WASH_VALUE, "WashChange", "2#5", 2.5, "2.5 s"},
        {"de_DE", ASPIRATION_VALUE, "AspirationChange", "2.5", 2.5, "2,5 s"},
        {"de_DE", DELAY_VALUE, "DelayChange", "2,5", 2.5, "2,5 s"},
        {"de_DE", WASH_VALUE, "WashChange", "2#5", 2.5, "2,5 s"},
        {"fr_FR", ASPIRATION_VALUE, "AspirationChange", "2.5", 2.5, "2,5 s"},
        {"de_DE", DELAY_VALUE, "DelayChange", ",5", 0.5, "0,5 s"},
        {"C", DELAY_VALUE, "DelayChange", "5.", 5.0, "5.0 s"},
        {"de_DE", WASH_VALUE, "WashChange", "6553.5", 6553.5, "6553,5 s"},
        // One decimal is all the field holds: the key for a second is refused.
        {"de_DE", ASPIRATION_VALUE, "AspirationChange", "0.04", 0.0, "0,0 s"},
        {"de_DE", ASPIRATION_VALUE, "AspirationChange", "1.234,5", HELD, "0,3 s"},
        {"C", DELAY_VALUE, "DelayChange", "1,234.5", HELD, "0.3 s"},
        {"fr_FR", WASH_VALUE, "WashChange", "2,,5", HELD, "0,3 s"},
        {"de_DE", ASPIRATION_VALUE, "AspirationChange", ",", HELD, "0,3 s"},
        {"C", DELAY_VALUE, "DelayChange", "", HELD, "0.3 s"},
        {"C", WASH_VALUE, "WashChange", "7000", HELD, "0.3 s"},
    };
    // The default locale is saved and restored after the last row, so later tests run under it.
    const QLocale before;
    for (const auto &c : cases) {
        const std::string what = std::string(c.locale) + " \"" + c.typed + "\"";
        QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
        const int panel = LoadPanel(0, "Tamsel.uir", MAIN_PANEL);
        ASSERT_GT(panel, 0);
        Show(panel);
        auto *value = qobject_cast<QDoubleSpinBox *>(ControlWidget(panel, c.control));
        // The program's value is set, then Calls cleared, so only the operator's commits count.
        ASSERT_EQ(SetCtrlVal(panel, c.control, PROGRAM_VALUE), 0);
        Calls.clear();
        value->setFocus();
        // Selecting all and pressing Backspace empties the field before the row's keys.
        value->selectAll();
        QTest::keyClick(value, Qt::Key_Backspace);
        for (const char *key = c.typed; *key; key++)
            if (*key == '#')
                QTest::keyClick(value, Qt::Key_Period, Qt::KeypadModifier);
            else
                QTest::keyClick(value, *key);
        EXPECT_TRUE(CallsWith(c.callback, EVENT_COMMIT).empty())
            << "typing alone commits: " << what;
        // Return commits, but only when the text parses to a value different from the one held.
        QTest::keyClick(value, Qt::Key_Return);
        std::vector<Call> commits = CallsWith(c.callback, EVENT_COMMIT);
        ASSERT_EQ(commits.size(), c.read == HELD ? 0u : 1u) << what;
        double read = 0;
        ASSERT_EQ(GetCtrlVal(panel, c.control, &read), 0);
        EXPECT_EQ(read, c.read == HELD ? PROGRAM_VALUE : c.read) << what;
        EXPECT_EQ(value->text().toStdString(), c.shown) << what;
        if (c.read != HELD) {
            EXPECT_EQ(commits[0].panel, panel);
            EXPECT_EQ(commits[0].id, c.control);
            // A second Return on an unchanged value must not commit again.
            QTest::keyClick(value, Qt::Key_Return);
            EXPECT_EQ(CallsWith(c.callback, EVENT_COMMIT).size(), 1u) << "unchanged, " << what;
            // Down commits again only when it can change the value. For 0.5 it goes to 0.4, so
            // there are two commits in all; for 0.0, already the minimum, there is still one.
            QTest::keyClick(value, Qt::Key_Down);
            EXPECT_EQ(CallsWith(c.callback, EVENT_COMMIT).size(), c.read > 0 ? 2u : 1u)
                << "arrow, " << what;
        }
        // Each row's panel is discarded, so the next row builds a new one under its own locale.
        HidePanel(panel);
        DiscardPanel(panel);
    }
    QLocale::setDefault(before);
}

TEST_F(Panels, TabWalksTheRowsInOrderAndLeavingAnEditedFieldCommits) {
    Show(mainPanel);
    ASSERT_EQ(SetActiveCtrl(mainPanel, ASPIRATION_VALUE), 0);
    ASSERT_TRUE(ControlWidget(mainPanel, ASPIRATION_VALUE)->hasFocus());
    Value(ASPIRATION_VALUE)->selectAll();
    // The aspiration field is edited but not committed. Tab must commit it as focus leaves.
    QTest::keyClicks(QApplication::focusWidget(), "4.5");
    // The Tab order from the aspiration field is each row's write button, then the next row's
    // value, ending on REFRESH.
    const int order[] = {ASPIRATION_WRITE, DELAY_VALUE, DELAY_WRITE,
                         WASH_VALUE,       WASH_WRITE,  REFRESH};
    for (int control : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(ControlWidget(mainPanel, control)->hasFocus()) << control;
    }
    // Leaving the edited field gives one commit and one lost-focus. Tab reaching DELAY_WRITE gives
    // UpdateDelay one got-focus.
    EXPECT_EQ(CallsWith("AspirationChange", EVENT_COMMIT).size(), 1u);
    EXPECT_EQ(CallsWith("AspirationChange", EVENT_LOST_FOCUS).size(), 1u);
    EXPECT_EQ(CallsWith("UpdateDelay", EVENT_GOT_FOCUS).size(), 1u);

    Show(setUpPanel);
    ASSERT_EQ(SetActiveCtrl(setUpPanel, COM_PORT_RING), 0);
    // On the setup panel the ring is followed by OK, then Cancel.
    for (int control : {SETUP_OK, SETUP_CANCEL}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(ControlWidget(setUpPanel, control)->hasFocus()) << control;
    }
}

TEST_F(Panels, ButtonsCommitToTheirOwnCallbackUnlessDimmed) {
    const struct {
        bool onSetUp;
        int control;
        const char *callback;
    } buttons[] = {
        {false, ASPIRATION_WRITE, "UpdateAspiration"},
        {false, DELAY_WRITE, "UpdateDelay"},
        {false, WASH_WRITE, "UpdateWash"},
        {false, REFRESH, "RefreshAll"},
        {true, SETUP_OK, "CloseSetUpPanel"},
        {true, SETUP_CANCEL, "CancelSetUp"},
    };
    for (const auto &b : buttons) {
        const int panel = b.onSetUp ? setUpPanel : mainPanel;
        Calls.clear();
        QTest::mouseClick(ControlWidget(panel, b.control), Qt::LeftButton);
        std::vector<Call> commits = CallsWith(b.callback, EVENT_COMMIT);
        ASSERT_EQ(commits.size(), 1u) << b.callback;
        EXPECT_EQ(commits[0].panel, panel);
        EXPECT_EQ(commits[0].id, b.control);

        // Dimmed, the same click must add no commit; it is then undimmed for the checks that
        // follow.
        ASSERT_EQ(SetCtrlAttribute(panel, b.control, ATTR_DIMMED, 1), 0);
        QTest::mouseClick(ControlWidget(panel, b.control), Qt::LeftButton);
        EXPECT_EQ(CallsWith(b.callback, EVENT_COMMIT).size(), 1u) << "dimmed " << b.callback;
        ASSERT_EQ(SetCtrlAttribute(panel, b.control, ATTR_DIMMED, 0), 0);
    }
}

// Return and Enter press only a default button or a focused auto-default one, never a button of
// the main panel; Space presses a focused button; a held key's repeats press nothing.
TEST_F(Panels, KeysPressOnlyTheButtonsTheyShould) {
    const struct {
        bool onSetUp;
        int focused;
        Qt::Key key;
        bool repeated;
        const char *pressed; // the callback committed, or nullptr
    } cases[] = {
        {false, ASPIRATION_WRITE, Qt::Key_Return, false, nullptr},
        {false, DELAY_WRITE, Qt::Key_Enter, false, nullptr},
        {false, WASH_WRITE, Qt::Key_Space, false, "UpdateWash"},
        {false, WASH_WRITE, Qt::Key_Space, true, nullptr},
        {false, REFRESH, Qt::Key_Return, false, nullptr},
        {false, ASPIRATION_VALUE, Qt::Key_Return, false, nullptr},
        {true, COM_PORT_RING, Qt::Key_Return, false, "CloseSetUpPanel"},
        {true, COM_PORT_RING, Qt::Key_Enter, true, nullptr},
        {true, SETUP_CANCEL, Qt::Key_Return, false, "CancelSetUp"},
        {true, SETUP_OK, Qt::Key_Space, true, nullptr},
    };
    for (const auto &c : cases) {
        const int panel = c.onSetUp ? setUpPanel : mainPanel;
        Show(panel);
        QWidget *widget = ControlWidget(panel, c.focused);
        widget->setFocus(Qt::TabFocusReason);
        Calls.clear();
        // The key text is " " for Space and "\r" for Return and Enter.
        const QString text = c.key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            // Built by hand with the row's repeat flag. Press and release are sent straight to the
            // focused widget.
            QKeyEvent key(type, c.key, Qt::NoModifier, text, c.repeated);
            QApplication::sendEvent(widget, &key);
        }
        std::vector<std::string> commits;
        for (const Call &call : Calls)
            if (call.event == EVENT_COMMIT)
                commits.push_back(call.callback);
        // Only commits are compared: focus events raised by the key are ignored.
        EXPECT_EQ(commits,
                  c.pressed ? std::vector<std::string>{c.pressed} : std::vector<std::string>{})
            << c.focused << " key " << c.key << (c.repeated ? " repeated" : "");
    }
}

TEST_F(Panels, TheFocusNeverRestsOnAControlMarkedSo) {
    Show(mainPanel);
    QWidget *window = PanelWidget(mainPanel);
    const struct {
        // Rows run in order, each on the state the one before left. Once all three values are
        // dimmed, the focus rests on REFRESH. The click on DELAY_WRITE, whose value control is
        // still dimmed, leaves it there. After the setup panel or a message box, the focus goes to
        // ASPIRATION_VALUE, not back to the write button that had it.
        const char *what;
        std::function<void()> act;
        int rests;
    } cases[] = {
        {"dimming the focused value control",
         [&] {
             SetActiveCtrl(mainPanel, ASPIRATION_VALUE);
             SetCtrlAttribute(mainPanel, ASPIRATION_VALUE, ATTR_DIMMED, 1);
         },
         DELAY_VALUE},
        {"every value control dimmed",
         [&] {
             for (int control : {DELAY_VALUE, WASH_VALUE})
                 SetCtrlAttribute(mainPanel, control, ATTR_DIMMED, 1);
         },
         REFRESH},
        {"a click on a write button",
         [&] { QTest::mouseClick(ControlWidget(mainPanel, DELAY_WRITE), Qt::LeftButton); },
         REFRESH},
        {"the setup panel hidden after a write button had the focus",
         [&] {
             SetCtrlAttribute(mainPanel, ASPIRATION_VALUE, ATTR_DIMMED, 0);
             SetActiveCtrl(mainPanel, ASPIRATION_WRITE);
             Show(setUpPanel);
             HidePanel(setUpPanel);
         },
         ASPIRATION_VALUE},
        {"a box closed after a write button had the focus",
         [&] {
             SetActiveCtrl(mainPanel, ASPIRATION_WRITE);
             // A no-op hook lets MessagePopup return without a real box, and the hook is cleared
             // right after.
             SetPopupHook([](const std::string &, const std::string &) {});
             MessagePopup("Timer Update Error", "Communication error, values not updated");
             SetPopupHook({});
         },
         ASPIRATION_VALUE},
    };
    for (const auto &c : cases) {
        c.act();
        EXPECT_EQ(window->focusWidget(), ControlWidget(mainPanel, c.rests)) << c.what;
    }
}

TEST_F(Panels, ClosingTheMainWindowAsksItsCallbackAndTheWindowStays) {
    Show(mainPanel);
    // close() returns false: the main panel's callback gets EVENT_CLOSE and the window stays
    // visible.
    EXPECT_FALSE(PanelWidget(mainPanel)->close());
    EXPECT_EQ(CallsWith("MainPanelCallback", EVENT_CLOSE).size(), 1u);
    EXPECT_TRUE(PanelWidget(mainPanel)->isVisible());

    // Without a panel callback, closing just hides the window, like Cancel.
    Show(setUpPanel);
    EXPECT_TRUE(PanelWidget(setUpPanel)->close());
    EXPECT_FALSE(PanelWidget(setUpPanel)->isVisible());
    // A panel hidden by closing can be displayed again.
    EXPECT_EQ(DisplayPanel(setUpPanel), 0);
    EXPECT_TRUE(PanelWidget(setUpPanel)->isVisible());
}

// Polls the way an exchange waits for a reply: the timeout timer must keep ticking inside.
bool TickedWhilePolling = false;
// Non-commit events, such as focus changes on the button, return at once. On a commit it spins the
// event loop until a new XrayTimeSlice tick is recorded, or the bound runs out.
int PollingRefresh(int panel, int, int event, void *, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    const size_t before = CallsWith("XrayTimeSlice", EVENT_TIMER_TICK).size();
    RunEventsUntil([&] { return CallsWith("XrayTimeSlice", EVENT_TIMER_TICK).size() > before; });
    // Recorded in a global because the callback is a plain function pointer.
    TickedWhilePolling = CallsWith("XrayTimeSlice", EVENT_TIMER_TICK).size() > before;
    (void)panel;
    return 0;
}

TEST_F(Panels, TimerControlsTickOnlyWhileTheirPanelIsDisplayed) {
    // Half a second with the panel loaded but not shown must bring no tick.
    RunEventsFor(500);
    EXPECT_TRUE(CallsWith("AquireTimeSlice", EVENT_TIMER_TICK).empty()) << "ticked before shown";

    Show(mainPanel);
    RunEventsUntil([] {
        return !CallsWith("AquireTimeSlice", EVENT_TIMER_TICK).empty() &&
               !CallsWith("XrayTimeSlice", EVENT_TIMER_TICK).empty();
    });
    for (const char *timer : {"AquireTimeSlice", "XrayTimeSlice"}) {
        std::vector<Call> ticks = CallsWith(timer, EVENT_TIMER_TICK);
        ASSERT_FALSE(ticks.empty()) << timer;
        // Each timer's first tick names the main panel and its own timer control.
        EXPECT_EQ(ticks[0].panel, mainPanel);
        EXPECT_EQ(ticks[0].id,
                  std::string(timer) == "AquireTimeSlice" ? START_UP_TIMER : TIMEOUT_TIMER);
    }

    ASSERT_EQ(HidePanel(mainPanel), 0);
    Calls.clear();
    // After hiding, another half second must bring no tick.
    RunEventsFor(500);
    EXPECT_TRUE(CallsWith("XrayTimeSlice", EVENT_TIMER_TICK).empty()) << "ticked while hidden";
}

// Puts the panel's paints among the calls, so that a test sees what came first.
class PaintRecorder : public QObject {
  public:
    // Records every paint of the panel's window into Calls under its handle, so a tick's position
    // can be compared with the paints.
    explicit PaintRecorder(int panel) : handle(panel) {
        PanelWidget(panel)->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            Calls.push_back({"paint", handle, 0, 0});
        // Returning false lets the paint go on as usual.
        return false;
    }

  private:
    int handle;
};

// An interval longer than any test runs: the tick that comes is the one the paint brings.
TEST(PanelTimers, StartUpTimerTicksFirstAsSoonAsThePanelHasPainted) {
    RegisterCallbacks(CALLBACKS, CALLBACK_COUNT);
    QString text = ResourceText();
    const QString interval = "<number>1000</number>";
    // The text must occur exactly once, so the replace changes that interval only.
    ASSERT_EQ(text.count(interval), 1);
    text.replace(interval, "<number>3600000</number>");
    QTemporaryDir dir;
    QFile file(dir.filePath("edited.uir"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();
    const int panel = LoadPanel(0, file.fileName().toLocal8Bit().constData(), MAIN_PANEL);
    ASSERT_GT(panel, 0);
    PaintRecorder paints(panel);
    // Checked on the first display and again after hiding: each display must bring exactly one
    // start-up tick, preceded by a paint.
    for (const char *when : {"first display", "displayed again"}) {
        Calls.clear();
        ASSERT_EQ(DisplayPanel(panel), 0);
        RunEventsUntil([] { return !CallsWith("AquireTimeSlice", EVENT_TIMER_TICK).empty(); });
        ASSERT_EQ(CallsWith("AquireTimeSlice", EVENT_TIMER_TICK).size(), 1u) << when;
        auto tick = std::find_if(Calls.begin(), Calls.end(), [](const Call &call) {
            return call.callback == "AquireTimeSlice";
        });
        EXPECT_TRUE(std::any_of(Calls.begin(), tick,
                                [](const Call &call) { return call.callback == "paint"; }))
            << "ticked before the window was painted, " << when;
        // The timeout timer keeps its own interval from display on.
        EXPECT_TRUE(CallsWith("XrayTimeSlice", EVENT_TIMER_TICK).empty()) << when;
        ASSERT_EQ(HidePanel(panel), 0);
    }
    DiscardPanel(panel);
}

TEST(PanelTimers, TickInsideACallbackThatPollsTheEventLoop) {
    // A copy of the table with RefreshAll bound to PollingRefresh instead of its recorder.
    std::vector<CallbackName> table(CALLBACKS, CALLBACKS + CALLBACK_COUNT);
    for (CallbackName &entry : table)
        if (std::string(entry.name) == "RefreshAll")
            entry.control = PollingRefresh;
    RegisterCallbacks(table.data(), static_cast<int>(table.size()));
    const int panel = LoadPanel(0, "Tamsel.uir", MAIN_PANEL);
    ASSERT_GT(panel, 0);
    ASSERT_EQ(DisplayPanel(panel), 0);
    TickedWhilePolling = false;
    QTest::mouseClick(ControlWidget(panel, REFRESH), Qt::LeftButton);
    EXPECT_TRUE(TickedWhilePolling);
    HidePanel(panel);
    // The registration is global, so the standard table is restored for the tests after this one.
    RegisterCallbacks(CALLBACKS, CALLBACK_COUNT);
}

TEST_F(Panels, RingRefusesAnIndexOutsideItsListAndKeepsTheSelection) {
    // Index 1 is selected first, so a refused index leaving it unchanged can be told apart.
    ASSERT_EQ(SetCtrlIndex(setUpPanel, COM_PORT_RING, 1), 0);
    // With 4 entries the valid indexes are 0 to 3, so 4 is refused along with -1 and 100.
    for (int bad : {-1, 4, 100}) {
        EXPECT_EQ(SetCtrlIndex(setUpPanel, COM_PORT_RING, bad), RT_ERR_ARGUMENT) << bad;
        // -7 shows that GetCtrlIndex really wrote the index.
        int index = -7;
        ASSERT_EQ(GetCtrlIndex(setUpPanel, COM_PORT_RING, &index), 0);
        EXPECT_EQ(index, 1) << bad;
    }
}

// Each time the setup panel is shown, entry 3 says what TAMSEL_COM3 names at that moment.
TEST_F(Panels, PortListShowsTheDeviceEachPortMapsToWhenShown) {
    if (const char *why = WhyNoPosixDevices())
        GTEST_SKIP() << why;
    const std::string pty = OpenPseudoTerminal();
    ASSERT_FALSE(pty.empty());
    QTemporaryDir dir;
    const std::string file = dir.filePath("plain-file").toStdString();
    QFile(QString::fromStdString(file)).open(QIODevice::WriteOnly);
    // A name of more than 5000 characters, which the entry must shorten.
    const std::string longPath = "/dev/" + std::string(5000, 'x') + "-end";
    // No other serial device is offered below the ports, whatever this machine has plugged in or
    // another test has planted meanwhile.
    StandInSerialDevices({}, dir.path().toStdString());
    const struct {
        std::string device;
        std::string entry; // empty: shortened, checked below
    } cases[] = {
        {"/dev/tamsel-test-line", "COM3 · /dev/tamsel-test-line · not present"},
        {pty, std::string("COM3 · ") + pty},
        {file, "COM3 · " + file + " · not present"},
        {"/dev/a\nb\u202e<b>c</b>", "COM3 · /dev/a\ufffdb\ufffd<b>c</b> · not present"},
        {longPath, ""},
    };
    auto *ring = qobject_cast<QComboBox *>(ControlWidget(setUpPanel, COM_PORT_RING));
    ASSERT_NE(ring, nullptr);
    QWidget *window = PanelWidget(setUpPanel);
    for (const auto &c : cases) {
        qputenv("TAMSEL_COM3", QByteArray::fromStdString(c.device));
        // Each display rebuilds entry 3 from the variable as it is then.
        ASSERT_EQ(DisplayPanel(setUpPanel), 0);
        const QString entry = ring->itemText(2);
        if (!c.entry.empty()) {
            EXPECT_EQ(entry.toStdString(), c.entry);
        } else {
            EXPECT_TRUE(entry.startsWith("COM3 · /dev/xxx")) << entry.toStdString();
            EXPECT_TRUE(entry.endsWith("x-end · not present")) << entry.toStdString();
            EXPECT_LT(entry.size(), 200);
        }
        EXPECT_EQ(ring->count(), 4);
        // The panel must stay on screen, however long the entry grows.
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(window->geometry())) << c.device.size();
        EXPECT_GE(ring->width(), ring->sizeHint().width()) << "the entries are shown whole";
        HidePanel(setUpPanel);
    }
    qunsetenv("TAMSEL_COM3");
    RestoreSerialDevices();
    ClosePseudoTerminal();
}

// Below the ports, the list offers every serial device present that no port stands for, with what
// it says of itself; an entry's value is what a port is then bound to. Port 3 stands for COM9
// here, which is therefore not offered.
TEST_F(Panels, PortListOffersTheDevicesNoPortStandsFor) {
    QTemporaryDir links;
    std::string pty;
    std::vector<std::string> expected;
    if (!WhyNoPosixDevices()) {
        pty = OpenPseudoTerminal();
        ASSERT_FALSE(pty.empty());
        // An adapter's name in a folder of links. Its entry shows the device, the link's name and,
        // as value, the link's path.
        const QString adapter = links.filePath("usb-M_1-if00");
        QFile::link(QString::fromStdString(pty), adapter);
        expected.push_back(pty + " · usb-M_1-if00 = " + adapter.toStdString());
        // Links to what is no serial line are not offered.
        QFile(links.filePath("plain")).open(QIODevice::WriteOnly);
        // The links point at /dev/null, /dev/tty, a plain file and nothing, and none of them may
        // be offered. Slashes become '_' so each link is one name in the folder. The relative
        // "plain" and "absent" resolve inside the link folder.
        for (const char *target : {"/dev/null", "/dev/tty", "plain", "absent"})
            QFile::link(target, links.filePath(QStringLiteral("usb-%1").arg(target).replace('/', '_')));
    }
    expected.push_back("COM7 · USB Serial Port · FTDI · A600XYZ = COM7");
    StandInSerialDevices({{"COM7", "USB Serial Port", "FTDI", "A600XYZ"}, {"COM9", "taken", "", ""}},
                         links.path().toStdString());
    qputenv("TAMSEL_COM3", "COM9");
    auto *ring = qobject_cast<QComboBox *>(ControlWidget(setUpPanel, COM_PORT_RING));
    char value[MAX_PATHNAME_LEN];
    // Reads only the entries after the SETUP_PORT_COUNT ports' own. Each becomes "text = value",
    // plus " for port N" when the entry stands for a port.
    auto offered = [&] {
        EXPECT_EQ(DisplayPanel(setUpPanel), 0);
        std::vector<std::string> entries;
        for (int i = SETUP_PORT_COUNT; i < ring->count(); i++) {
            int port = -1;
            EXPECT_EQ(GetValueFromIndex(setUpPanel, COM_PORT_RING, i, value, sizeof value), 0);
            EXPECT_EQ(GetPortFromIndex(setUpPanel, COM_PORT_RING, i, &port), 0);
            entries.push_back(ring->itemText(i).toStdString() + " = " + value +
                              (port ? " for port " + std::to_string(port) : ""));
        }
        HidePanel(setUpPanel);
        return entries;
    };
    EXPECT_EQ(offered(), expected);
    // A port's own entry has no value; one that does not fit is refused and leaves nothing.
    EXPECT_EQ(GetValueFromIndex(setUpPanel, COM_PORT_RING, 1, value, sizeof value), 0);
    EXPECT_STREQ(value, "");
    // A 4-byte buffer cannot hold a device path. The call is refused, and the buffer is left as an
    // empty string instead of "x".
    char small[4] = "x";
    EXPECT_EQ(GetValueFromIndex(setUpPanel, COM_PORT_RING, ring->count() - 1, small, sizeof small),
              RT_ERR_ARGUMENT);
    EXPECT_STREQ(small, "");
    // An index equal to the count is one past the last entry.
    EXPECT_EQ(GetValueFromIndex(setUpPanel, COM_PORT_RING, ring->count(), value, sizeof value),
              RT_ERR_ARGUMENT);

    // Bound, the first device is port 4's: its entry names it, and it is offered no more. Bound to
    // port 3 too, where TAMSEL_COM3 wins, the entry says so. A plain file is refused.
    const std::string first = expected.front().substr(expected.front().rfind(" = ") + 3);
    ASSERT_EQ(BindComPort(4, first.c_str()), 0);
    ASSERT_EQ(BindComPort(3, first.c_str()), 0);
    const std::string planted = links.filePath("plain").toStdString();
    EXPECT_EQ(BindComPort(2, planted.c_str()), RT_ERR_OPEN_FAILED);
    // Each bound port's own device follows the ports, as an entry of its own that unbinds it.
    const std::vector<std::string> withOwn = offered();
    // Ports 2, 3 and 4 each add an own-device entry (three more), and the first device, now port
    // 4's, is offered no more (one fewer): two more in all.
    ASSERT_EQ(withOwn.size(), expected.size() + 2);
    for (int port = 2; port <= 4; port++) {
        const std::string &own = withOwn[static_cast<size_t>(port - 2)];
        EXPECT_EQ(own.rfind("COM" + std::to_string(port), 0), 0u) << own;
        EXPECT_NE(own.find(" (port's own device)"), std::string::npos) << own;
        // Two spaces, because an own-device entry's value is empty.
        const std::string tail = " =  for port " + std::to_string(port);
        EXPECT_EQ(own.substr(own.size() - tail.size()), tail) << own;
    }
    // After the three own entries come the expected ones, less the first.
    EXPECT_EQ(std::vector<std::string>(withOwn.begin() + 3, withOwn.end()),
              std::vector<std::string>(expected.begin() + 1, expected.end()));
    // A port's entry keeps its binding, refused or overridden as it may be.
    for (const auto &[port, binding] : {std::pair(2, planted), std::pair(4, first)}) {
        int entryPort = -1;
        // A port's entry sits at index port - 1 and keeps its binding: port 2 the refused plain
        // file, port 4 the first device.
        EXPECT_EQ(GetValueFromIndex(setUpPanel, COM_PORT_RING, port - 1, value, sizeof value), 0);
        EXPECT_EQ(value, binding);
        EXPECT_EQ(GetPortFromIndex(setUpPanel, COM_PORT_RING, port - 1, &entryPort), 0);
        EXPECT_EQ(entryPort, port);
    }
    EXPECT_EQ(ring->itemText(3).toStdString().rfind("COM4 · " + first, 0), 0u)
        << ring->itemText(3).toStdString();
    EXPECT_TRUE(ring->itemText(2).endsWith(
        QString::fromStdString(" · set by TAMSEL_COM3 over the chosen " + first)))
        << ring->itemText(2).toStdString();
    EXPECT_TRUE(ring->itemText(1).endsWith(" · binding ignored: not a serial device"))
        << ring->itemText(1).toStdString();
    // Port 2 then opens on its own device, and the status line says why.
    AttachScriptedLine(2);
    ASSERT_EQ(OpenComConfig(2, "", 9600, 0, 8, 1, 512, 512), 0);
    const QList<QLabel *> labels = PanelWidget(mainPanel)->findChildren<QLabel *>();
    const auto status = std::find_if(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->property("portStatus").toBool();
    });
    ASSERT_NE(status, labels.end());
    EXPECT_TRUE((*status)->text().startsWith("COM2 · binding ignored: not a serial device · "))
        << (*status)->text().toStdString();
    EXPECT_TRUE((*status)->text().endsWith(" · open")) << (*status)->text().toStdString();
    CloseCom(2);
    DetachScriptedLine(2);
    // Binding "" unbinds, and the list is then as it was before any binding.
    for (int port = 2; port <= 4; port++)
        EXPECT_EQ(BindComPort(port, ""), 0);
    EXPECT_EQ(offered(), expected);
    qunsetenv("TAMSEL_COM3");
    RestoreSerialDevices();
    if (!pty.empty())
        ClosePseudoTerminal();
}

// After the port's state the status line says why the unit cannot be reached: what the system
// says of a device that is not there (a path with nothing, a COM port Windows does not have), and
// what the device link found on a line that opened. A cause that wraps is shown whole; an answer
// clears it, and a port that is not open keeps its state's word alone.
TEST_F(Panels, StatusLineSaysWhyAfterTheState) {
    Show(mainPanel);
    const QList<QLabel *> labels = PanelWidget(mainPanel)->findChildren<QLabel *>();
    const auto found = std::find_if(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->property("portStatus").toBool();
    });
    ASSERT_NE(found, labels.end());
    QLabel *status = *found;
    const int port = 3;
    // Windows has no COM200, and the POSIX path names nothing, so the open must fail with "not
    // present".
    qputenv("TAMSEL_COM3", WhyNoPosixDevices() ? "COM200" : "/dev/tamsel-absent-com3");
    EXPECT_EQ(OpenComConfig(port, "", 9600, 0, 8, 1, 512, 512), RT_ERR_OPEN_FAILED);
    EXPECT_TRUE(status->text().endsWith(" · could not be opened · not present"))
        << status->text().toStdString();
    // With a scripted line attached, the port opens, and each cause can be set directly.
    AttachScriptedLine(port);
    ASSERT_EQ(OpenComConfig(port, "", 9600, 0, 8, 1, 512, 512), 0);
    const struct {
        int cause;
        const char *ending;
    } rows[] = {
        {REPLY_NONE,
         " · open · no answer: is the unit switched on, and is the cable a null-modem cable?"},
        {REPLY_ECHO, " · open · echo: the line sends every command back (a loopback plug, or a "
                     "converter that echoes)"},
        {REPLY_NOT_THE_UNIT,
         " · open · not the unit: what answers is another device, or a unit at another speed"},
        {REPLY_ANSWERED, " · open"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(SetComReplyCause(port, row.cause), 0);
        EXPECT_TRUE(status->text().endsWith(row.ending)) << status->text().toStdString();
        // The label must be at least as tall as its wrapped text needs, so a long cause is shown
        // whole.
        EXPECT_GE(status->height(), status->heightForWidth(status->width()));
    }
    // One past REPLY_NOT_THE_UNIT is refused.
    EXPECT_EQ(SetComReplyCause(port, REPLY_NOT_THE_UNIT + 1), RT_ERR_ARGUMENT);
    CloseCom(port);
    // Once the port is closed, even a cause of REPLY_NONE leaves only "closed" after the name.
    EXPECT_EQ(SetComReplyCause(port, REPLY_NONE), 0);
    EXPECT_TRUE(status->text().endsWith(" · closed")) << status->text().toStdString();
    DetachScriptedLine(port);
    qunsetenv("TAMSEL_COM3");
}

// A binding is taken for a serial line, or where nothing is now (an adapter unplugged); anything
// else a planted port file could name is refused.
TEST(PortBinding, OnlySerialLinesOrNothingAreTaken) {
    QTemporaryDir dir;
    const std::string plain = dir.filePath("plain").toStdString();
    QFile(QString::fromStdString(plain)).open(QIODevice::WriteOnly);
    const std::string fifo = dir.filePath("fifo").toStdString();
    const bool posix = WhyNoPosixDevices() == nullptr;
    const std::string pty = posix ? OpenPseudoTerminal() : std::string();
    // A link name shaped like an adapter's by-id link, pointing at the pseudo-terminal.
    const std::string linked = dir.filePath("usb-Maker_Model_1-if00-port0").toStdString();
    if (posix) {
        ASSERT_TRUE(MakeFifo(fifo));
        QFile::link(QString::fromStdString(pty), QString::fromStdString(linked));
    }
    const struct {
        std::string device;
        int posixResult; // on Linux
        int windowsResult;
    } rows[] = {
        {"COM7", RT_ERR_OPEN_FAILED, 0},
        {"\\\\.\\COM12", RT_ERR_OPEN_FAILED, 0},
        {"COM0", RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {"NUL", RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {plain, RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {"/dev/ttyUSB99", 0, RT_ERR_OPEN_FAILED},
        {"/dev/serial/by-id/usb-Gone_Adapter-if00-port0", 0, RT_ERR_OPEN_FAILED},
        {"/dev/../tmp/tamsel-absent", RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {"/dev/null", RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {"/dev/tty", RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {"/dev/console", RT_ERR_OPEN_FAILED, RT_ERR_OPEN_FAILED},
        {std::string(MAX_PATHNAME_LEN, 'd'), RT_ERR_ARGUMENT, RT_ERR_ARGUMENT},
        {"", 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.device);
        EXPECT_EQ(BindComPort(2, row.device.c_str()), posix ? row.posixResult : row.windowsResult);
    }
    // A line is taken only as udev makes an adapter's: root's, and nobody's terminal. Each row
    // first changes the pseudo-terminal as another user of the PC could.
    const int NOBODY = 65534, NOGROUP = 65534;
    const struct {
        std::string device;
        std::function<void()> change;
        int result;
        const char *note;
    } lines[] = {
        {pty, [] {}, 0, ""},
        {linked, [] {}, 0, ""},
        {fifo, [] {}, RT_ERR_OPEN_FAILED, "binding ignored: not a serial device"},
        {linked, [&] { ASSERT_TRUE(StartTerminalSession(pty)); }, RT_ERR_OPEN_FAILED,
         "binding ignored: a terminal in use"},
        {pty, [&] { EndTerminalSession(); }, 0, ""},
        {pty, [&] { SetOwner(pty, NOBODY, NOGROUP); }, RT_ERR_OPEN_FAILED,
         "binding ignored: not an adapter (not owned by root)"},
    };
    for (const auto &line : lines) {
        if (!posix)
            break;
        SCOPED_TRACE(line.note);
        line.change();
        EXPECT_EQ(BindComPort(2, line.device.c_str()), line.result) << line.device;
        // An accepted binding leaves bindingNote empty.
        EXPECT_EQ(LookUpPortMapping(2).bindingNote, line.note);
    }
    // EndTerminalSession does nothing when no session is running, so it can end one a failed row
    // left behind.
    EndTerminalSession();
    if (posix)
        ClosePseudoTerminal();
    // Port 0 is refused; a null device is taken like "", as an unbinding.
    EXPECT_EQ(BindComPort(0, "COM7"), RT_ERR_ARGUMENT);
    EXPECT_EQ(BindComPort(2, nullptr), 0);
}

TEST_F(Panels, AttributesRoundTripAndLampsSayTheirStateInWords) {
    int value = -1;
    ASSERT_EQ(GetCtrlAttribute(mainPanel, ASPIRATION_LAMP, ATTR_ON_COLOR, &value), 0);
    // Lamps begin yellow, the colour for a value not yet confirmed.
    EXPECT_EQ(value, VAL_YELLOW) << "lamps start unconfirmed";
    for (int lamp : {ASPIRATION_LAMP, DELAY_LAMP, WASH_LAMP}) {
        auto *label = qobject_cast<QLabel *>(ControlWidget(mainPanel, lamp));
        ASSERT_NE(label, nullptr);
        QString words[2];
        const int colors[] = {VAL_GREEN, VAL_YELLOW};
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(SetCtrlAttribute(mainPanel, lamp, ATTR_ON_COLOR, colors[i]), 0);
            ASSERT_EQ(GetCtrlAttribute(mainPanel, lamp, ATTR_ON_COLOR, &value), 0);
            EXPECT_EQ(value, colors[i]);
            words[i] = label->text();
        }
        EXPECT_FALSE(words[0].isEmpty());
        // Green and yellow must also differ in the lamp's text, not in colour alone.
        EXPECT_NE(words[0], words[1]) << "colour is the only difference";
        // Any colour value, not just the named ones, is stored and read back unchanged.
        ASSERT_EQ(SetCtrlAttribute(mainPanel, lamp, ATTR_ON_COLOR, 0x123456), 0);
        ASSERT_EQ(GetCtrlAttribute(mainPanel, lamp, ATTR_ON_COLOR, &value), 0);
        EXPECT_EQ(value, 0x123456);
    }
    // A screen reader speaks a name first: the lamp's state and the status line's text are there.
    ASSERT_EQ(SetCtrlAttribute(mainPanel, DELAY_LAMP, ATTR_ON_COLOR, VAL_GREEN), 0);
    // A green lamp's accessible name states "confirmed" in words.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(ControlWidget(mainPanel, DELAY_LAMP))
                  ->text(QAccessible::Name),
              "Delay time state: confirmed");
    const QList<QLabel *> labels = PanelWidget(mainPanel)->findChildren<QLabel *>();
    const auto status = std::find_if(labels.begin(), labels.end(), [](const QLabel *label) {
        return label->property("portStatus").toBool();
    });
    ASSERT_NE(status, labels.end());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(*status)->text(QAccessible::Name),
              "Serial port state: " + (*status)->text());
    // A write button is dimmed exactly while its value control is; it cannot be made operable
    // on its own meanwhile.
    for (int dimmed : {1, 0}) {
        // The write button's dimmed state follows the value control both ways. Undimming the
        // button alone leaves it at the value control's state.
        ASSERT_EQ(SetCtrlAttribute(mainPanel, WASH_VALUE, ATTR_DIMMED, dimmed), 0);
        ASSERT_EQ(GetCtrlAttribute(mainPanel, WASH_VALUE, ATTR_DIMMED, &value), 0);
        EXPECT_EQ(value, dimmed);
        EXPECT_EQ(Value(WASH_VALUE)->isEnabled(), dimmed == 0);
        ASSERT_EQ(GetCtrlAttribute(mainPanel, WASH_WRITE, ATTR_DIMMED, &value), 0);
        EXPECT_EQ(value, dimmed) << "write button";
        ASSERT_EQ(SetCtrlAttribute(mainPanel, WASH_WRITE, ATTR_DIMMED, 0), 0);
        ASSERT_EQ(GetCtrlAttribute(mainPanel, WASH_WRITE, ATTR_DIMMED, &value), 0);
        EXPECT_EQ(value, dimmed) << "write button undimmed on its own";
    }
}

TEST_F(Panels, MenuCommandsReachTheirCallbacksAndHaveMnemonics) {
    const struct {
        const char *callback;
        int item;
    } commands[] = {{"CommSetUpCallback", MENU_COMM_SETUP},
                    {"ExitCallback", MENU_EXIT},
                    {"AboutCallback", MENU_ABOUT}};
    for (const auto &command : commands) {
        Calls.clear();
        // Commands are triggered by their callback names. Each must produce exactly one call with
        // the main panel, its item and MENU_BAR.
        ASSERT_EQ(TriggerMenuCommand(mainPanel, command.callback), 0) << command.callback;
        ASSERT_EQ(Calls.size(), 1u) << command.callback;
        EXPECT_EQ(Calls[0].callback, command.callback);
        EXPECT_EQ(Calls[0].panel, mainPanel);
        EXPECT_EQ(Calls[0].id, command.item);
        EXPECT_EQ(Calls[0].event, MENU_BAR);
    }
    // Every menu title, and every action that is not a separator, must carry an '&' mnemonic.
    for (QMenu *menu : PanelWidget(mainPanel)->findChildren<QMenu *>()) {
        EXPECT_TRUE(menu->title().contains('&')) << menu->title().toStdString();
        for (QAction *action : menu->actions())
            EXPECT_TRUE(action->isSeparator() || action->text().contains('&'))
                << action->text().toStdString();
    }
}

} // namespace
