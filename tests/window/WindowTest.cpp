// The status window under Qt's offscreen platform: the states of its two rows, the problem line,
// registration of the agent on first opening (checked by letting a real session bus start the
// agent from the file), following the state while open, and the English texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTranslator>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "helper/agent/FileSystemClient.h"
#include "helper/common/ModuleSetting.h"
#include "helper/shell/StatusWindow.h"
#include "platform/mounts/VolumeRecord.h"
#include "tests/window/WindowSupport.h"

namespace veldrin::test {
namespace {

namespace fs = std::filesystem;
using helper::AgentService;
using helper::FuseProblem;
using helper::ServiceStatus;
using helper::StatusRow;
using helper::StatusWindow;

// Runs during static initialization. The platform has to be in the environment before
// QtApplication::SetUp creates the QApplication, because Qt picks its platform plugin at that
// moment.
const bool kApplication = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::AddGlobalTestEnvironment(new QtApplication);
    return true;
}();

// What a row shows.
struct RowShows {
    bool ok;
    QString detail;
    QString action;  // empty: no button
};

// Asks isHidden and not isVisible, because several tests refresh a window without ever showing it.
// Children of such a window are not visible, yet isHidden still tells whether the button itself
// was hidden.
RowShows shows(const StatusRow* row) {
    return {row->ok(), row->detail(),
            row->button()->isHidden() ? QString() : row->button()->text()};
}

// Compares the texts as std::string so that a failure prints them readably.
void expectRow(const StatusRow* row, const RowShows& expected) {
    RowShows actual = shows(row);
    EXPECT_EQ(actual.ok, expected.ok);
    EXPECT_EQ(actual.detail.toStdString(), expected.detail.toStdString());
    EXPECT_EQ(actual.action.toStdString(), expected.action.toStdString());
}

// Returns an empty string while the label is hidden, whatever text it may still hold.
std::string problemShown(StatusWindow& window) {
    return window.problemLabel()->isHidden() ? std::string()
                                             : window.problemLabel()->text().toStdString();
}

// The expected rows in German. The tests that compare against them install no translation; the
// language test at the end removes its translators again.
const RowShows kServiceEnabled{true, "Angemeldet. Veldrin erreicht den Helper.", ""};
const RowShows kServiceNotRegistered{false, "Nicht angemeldet.", "Einschalten"};
const RowShows kServiceAwaitsApproval{false, "Wartet auf die Freigabe durch den Sitzungsbus.",
                                      "Erneut prüfen"};
const RowShows kModuleEnabled{true, "Veldrin kann SFTP-Server als Ordner einhängen und aushängen.",
                              ""};
// Also the expected row when the module is not installed or FUSE is unusable. The row looks the
// same in all these cases, so the tests tell them apart by the problem line.
const RowShows kModuleOff{false, "Das FUSE-Dateisystem veldrin-sftp einmal einschalten.",
                          "Einschalten"};

// ---- the registration file ----------------------------------------------------------------

TEST(AgentRegistration, ExecLineNamesTheExecutableWhateverItsCharacters) {
    for (std::string path :
         {"/usr/libexec/veldrin/veldrin-helper", "/opt/Veldrin Apps/helper",
          "/home/o'brien/bin/veldrin-helper", "/tmp/a \"b\" $c `d` \\e/h", "/tmp/two\nlines/h"}) {
        SCOPED_TRACE(path);
        // A round trip: the text written for a path must be read back as exactly that path. The
        // samples hold a space, an apostrophe, characters special to a shell and a newline, so
        // each must survive both quoting and parsing.
        EXPECT_EQ(AgentService::executableOf(AgentService::activationText(path)), path);
    }
}

TEST(AgentRegistration, ExecLinesWrittenByOthers) {
    struct Case {
        const char* text;
        // Holds nullopt where no program can be read: no Exec line, an empty one, an unknown
        // escape or an unterminated quote.
        std::optional<std::string> executable;
    } cases[] = {
        {"[D-BUS Service]\nName=x\nExec=\"/opt/a b/helper\" --agent\n", "/opt/a b/helper"},
        {"[D-BUS Service]\nExec=/opt/a\\\\ b/helper --agent", "/opt/a b/helper"},
        {"[D-BUS Service]\nExec=/opt/a\\sb/helper --agent", "/opt/a"},
        // An escape the bus does not know makes it ignore the file.
        {"[D-BUS Service]\nExec=/opt/a\\ b/helper --agent", std::nullopt},
        {"[D-BUS Service]\nExec=  /usr/bin/veldrin-helper\r\n", "/usr/bin/veldrin-helper"},
        {"[D-BUS Service]\nName=x\n", std::nullopt},
        {"[D-BUS Service]\nExec=\n", std::nullopt},
        {"[D-BUS Service]\nExec='/opt/unterminated --agent\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AgentService::executableOf(c.text), c.executable);
    }
}

TEST(AgentRegistration, ServicesFolderFollowsXdgDataHome) {
    TempDir home("veldrin-window-home");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // checks are EXPECT and not ASSERT, so a failing one still reaches the lines that restore the
    // environment.
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    // Without XDG_DATA_HOME the folder is derived from HOME.
    EXPECT_EQ(AgentService::servicesDirectory(), home.path() + "/.local/share/dbus-1/services");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative value counts as unset, as the XDG base directory rules demand, so the result is
    // the same as before.
    EXPECT_EQ(AgentService::servicesDirectory(), home.path() + "/.local/share/dbus-1/services");
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    // An absolute value replaces the HOME default. Only the name is computed here, so /srv/data
    // need not exist.
    EXPECT_EQ(AgentService::activationFile(),
              "/srv/data/dbus-1/services/KX4TQ8WN2D.dev.veldrin.helper.service");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

// ---- the rows --------------------------------------------------------------------------------

TEST(StatusRows, ServiceRowForEachRegistrationState) {
    struct Case {
        const char* name;
        // Runs after the world has redirected the XDG folders and before the window is built, so
        // it can both write files and change the sources the window gets.
        std::function<void(WindowWorld&, helper::HelperStatus::Sources&)> arrange;
        RowShows row;
    } cases[] = {
        {"no activation file", [](WindowWorld&, auto&) {}, kServiceNotRegistered},
        {"file names this helper",
         [](WindowWorld& world, auto&) {
             fs::create_directories(AgentService::servicesDirectory());
             writeText(AgentService::activationFile(),
                       AgentService::activationText(world.bundle.helper()));
         },
         kServiceEnabled},
        {"file names the helper through a link",
         [](WindowWorld& world, auto&) {
             // The path in the file differs from the helper's own path but leads to the same
             // program, so a plain text comparison of the two would wrongly report it as not
             // registered.
             std::string link = world.data.path() + "/linked-helper";
             fs::create_symlink(world.bundle.helper(), link);
             fs::create_directories(AgentService::servicesDirectory());
             writeText(AgentService::activationFile(), AgentService::activationText(link));
         },
         kServiceEnabled},
        {"file names another program",
         [](WindowWorld&, auto&) {
             // The file is there and well formed, which shows that its mere existence does not
             // count as a registration.
             fs::create_directories(AgentService::servicesDirectory());
             writeText(AgentService::activationFile(),
                       AgentService::activationText("/usr/bin/true"));
         },
         kServiceNotRegistered},
        {"agent executable not installed",
         [](WindowWorld& world, auto& sources) {
             // Here the file and the agent agree on the path, but nothing exists at it. The
             // expected state is still not registered.
             sources.agent = AgentService(world.bundle.directory() + "/missing-helper");
             fs::create_directories(AgentService::servicesDirectory());
             writeText(AgentService::activationFile(),
                       AgentService::activationText(sources.agent.executable()));
         },
         kServiceNotRegistered},
        {"approval required",
         [](WindowWorld&, auto& sources) {
             // Supplies the state directly, so no activation file has to be arranged for it.
             sources.serviceStatus = [] { return ServiceStatus::RequiresApproval; };
         },
         kServiceAwaitsApproval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so that an activation file written by one case is not seen by
        // the next.
        WindowWorld world;
        auto sources = world.sources();
        c.arrange(world, sources);
        StatusWindow window(sources);
        // The window is refreshed but never shown. Showing it would register the agent and spoil
        // the cases that expect no registration.
        window.status().refresh();
        expectRow(window.serviceRow(), c.row);
    }
}

TEST(StatusRows, ModuleRowAndItsProblemLine) {
    struct Case {
        const char* name;
        bool installed;
        bool switchedOn;
        // Both the situation to arrange and the result expected of the probe; the code below turns
        // it into real files.
        FuseProblem fuse;
        RowShows row;
        std::string problem;  // a part of the problem line; empty: no line
    } cases[] = {
        {"ready", true, true, FuseProblem::None, kModuleEnabled, ""},
        {"switched off by the user", true, false, FuseProblem::None, kModuleOff, ""},
        {"not installed", false, true, FuseProblem::None, kModuleOff,
         "veldrin-sftp ist nicht neben dem Helper installiert"},
        {"no fuse3", true, true, FuseProblem::NotInstalled, kModuleOff,
         "fuse3 ist nicht installiert."},
        {"device closed", true, true, FuseProblem::DeviceNotAccessible, kModuleOff,
         "/dev/fuse ist nicht zugänglich."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowWorld world;
        if (c.installed) world.installModule();
        std::string error;
        ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(c.switchedOn, error)) << error;
        auto sources = world.sources();
        // The real probe on a folder that holds a fusermount3 or not, and a device that opens or
        // does not exist.
        TempDir programs("veldrin-window-programs");
        // Left out only for NotInstalled, so that each FUSE case lacks exactly one thing: the
        // program here or the device below.
        if (c.fuse != FuseProblem::NotInstalled)
            writeText(programs.path() + "/fusermount3", "#!/bin/sh\n", 0755);
        std::string device =
            c.fuse == FuseProblem::DeviceNotAccessible ? programs.path() + "/no-fuse" : "/dev/null";
        // Captures the paths by value, so the probe does not depend on these locals when the
        // window calls it.
        sources.fuse = [device, dir = programs.path()] {
            return helper::fuseProblem(device, {dir}, true);
        };
        StatusWindow window(sources);
        window.status().refresh();
        expectRow(window.moduleRow(), c.row);
        // The empty case needs its own comparison, because searching for an empty string succeeds
        // in any text and would let an unexpected problem line pass.
        if (c.problem.empty())
            EXPECT_EQ(problemShown(window), "");
        else
            EXPECT_NE(problemShown(window).find(c.problem), std::string::npos)
                << problemShown(window);
    }
}

TEST(FuseProbe, NamesWhatIsMissing) {
    TempDir programs("veldrin-window-programs");
    TempDir empty("veldrin-window-empty");
    writeText(programs.path() + "/fusermount3", "#!/bin/sh\n", 0755);
    // The name is right but the file is not executable, so the probe has to treat this folder as
    // one without the program.
    writeText(empty.path() + "/fusermount3", "not executable\n", 0644);
    std::string missing = programs.path() + "/no-device";
    // The program matters even where it is not needed for mounting. With a usable device and
    // needsMountProgram false its absence is no problem, but when the device is missing as well,
    // the result is NotInstalled and not DeviceNotAccessible. The last case gives a folder as the
    // device: the path exists, but that is not enough.
    struct Case {
        std::string device;
        std::string programs;
        bool needsMountProgram;
        FuseProblem expected;
    } cases[] = {
        {"/dev/null", programs.path(), true, FuseProblem::None},
        {"/dev/null", empty.path(), false, FuseProblem::None},  // root mounts without it
        {"/dev/null", empty.path(), true, FuseProblem::NotInstalled},
        {missing, programs.path(), false, FuseProblem::DeviceNotAccessible},
        {missing, empty.path(), false, FuseProblem::NotInstalled},
        {programs.path(), programs.path(), false, FuseProblem::DeviceNotAccessible},  // a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + " with " + c.programs);
        EXPECT_EQ(helper::fuseProblem(c.device, {c.programs}, c.needsMountProgram), c.expected);
    }
}

// ---- opening, buttons, activation ------------------------------------------------------------

TEST(StatusWindowLife, FirstOpeningRegistersAnAgentTheBusCanStart) {
    WindowWorld world;
    // The helper in a folder whose name needs quoting on the Exec line, with its declaration of
    // callers beside it.
    std::string folder = world.data.path() + "/Veldrin Apps/o'brien";
    fs::create_directories(folder);
    std::string helperPath = folder + "/veldrin-helper";
    // copy_file carries the permissions over, so the copy stays executable for the bus to start.
    fs::copy_file(world.bundle.helper(), helperPath);
    // Names this test program as a caller, as it is the one that connects through AgentClient
    // below.
    writeText(folder + "/dev.veldrin.helper.clients", selfExecutable() + "\n");
    world.installModule();
    auto sources = world.sources();
    sources.agent = AgentService(helperPath);

    StatusWindow window(sources);
    // Nothing has written an activation file so far. Showing the window is what creates it, which
    // the service row then confirms.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    expectRow(window.serviceRow(), kServiceEnabled);
    EXPECT_EQ(problemShown(window), "");
    // Only the file itself is left in the folder: no temporary file of the atomic write.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(AgentService::servicesDirectory()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"KX4TQ8WN2D.dev.veldrin.helper.service"});

    // The bus gets just the folder the window wrote to, so it can find the agent only through that
    // file.
    PrivateBus bus({AgentService::servicesDirectory()});
    AgentClient client;
    // No helper has been started by the test itself. An answer with the expected version therefore
    // shows that the bus parsed the quoted Exec line and launched the program.
    EXPECT_EQ(client.version(), VELDRIN_EXPECTED_VERSION) << bus.logText();
}

TEST(StatusWindowLife, NoRegistrationWhileApprovalIsAwaited) {
    WindowWorld world;
    auto sources = world.sources();
    sources.serviceStatus = [] { return ServiceStatus::RequiresApproval; };
    StatusWindow window(sources);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // A first opening normally writes this file, as the test before shows. While approval is
    // pending it must not.
    EXPECT_FALSE(fs::exists(AgentService::activationFile()));
    expectRow(window.serviceRow(), kServiceAwaitsApproval);
}

TEST(StatusWindowLife, FailedRegistrationShowsUntilEinschaltenSucceeds) {
    WindowWorld world;
    world.installModule();
    // A file where the data folder should be: no folder can be made below it, even by root.
    std::string blocker = world.data.path() + "/blocker";
    writeText(blocker, "");
    ::setenv("XDG_DATA_HOME", (blocker + "/share").c_str(), 1);
    // Built after XDG_DATA_HOME was moved below the blocker, so the registration on opening has to
    // fail.
    StatusWindow window(world.sources());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    expectRow(window.serviceRow(), kServiceNotRegistered);
    std::string problem = problemShown(window);
    // The message must name the path concerned and carry the system's reason, which is "Not a
    // directory" because a component of the path is a plain file.
    EXPECT_NE(problem.find(blocker), std::string::npos) << problem;
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;

    // A refresh keeps the failure's text.
    window.status().refresh();
    // The refresh reads the state anew and would lose the reason if the text came from the state
    // alone.
    EXPECT_EQ(problemShown(window), problem);

    // With the file gone, the folders below that path can be made, and the click repeats the
    // registration that failed on opening. Success must also clear the kept error text.
    fs::remove(blocker);
    window.serviceRow()->button()->click();
    expectRow(window.serviceRow(), kServiceEnabled);
    EXPECT_EQ(problemShown(window), "");
    EXPECT_EQ(window.problemLabel()->isHidden(), true);
}

TEST(StatusWindowLife, EinschaltenOnTheModuleRowSwitchesItOn) {
    WindowWorld world;
    world.installModule();
    std::string error;
    // Switched off before the window exists, so that its first reading already shows the row with
    // its button.
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(false, error)) << error;
    StatusWindow window(world.sources());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    expectRow(window.moduleRow(), kModuleOff);
    window.moduleRow()->button()->click();
    // Reads the stored setting and not the row, so a click that changed just the display would
    // fail here.
    EXPECT_TRUE(agent::ModuleSetting::isSwitchedOn());
    expectRow(window.moduleRow(), kModuleEnabled);
}

// While the window is open it follows what happens elsewhere: "veldrin module off" in a terminal,
// the FUSE device made usable, the registration removed; the window need not be activated.
TEST(StatusWindowLife, FollowsTheStateWhileOpen) {
    WindowWorld world;
    // Shared with the probe below, so that assigning a new path later changes what the window's
    // own copy of the sources sees.
    auto device = std::make_shared<std::string>(world.data.path() + "/no-fuse");
    TempDir programs("veldrin-window-programs");
    writeText(programs.path() + "/fusermount3", "#!/bin/sh\n", 0755);
    auto sources = world.sources();
    sources.fuse = [device, dir = programs.path()] {
        return helper::fuseProblem(*device, {dir}, true);
    };
    world.installModule();
    StatusWindow window(sources);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    expectRow(window.moduleRow(), kModuleOff);  // no device
    EXPECT_NE(problemShown(window).find("/dev/fuse ist nicht zugänglich."), std::string::npos);

    // Another window has the focus; meanwhile the user sets things right in a terminal.
    QWidget other;
    // Takes the focus away, so the changes that follow can reach the first window only by its
    // periodic refresh and not by an activation.
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    *device = "/dev/null";
    ::unlink(AgentService::activationFile().c_str());
    // Three refresh periods leave room for a slow machine; qWaitFor returns as soon as its
    // condition holds.
    const int wait = 3 * StatusWindow::kRefreshMilliseconds;
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.moduleRow()->ok(); }, wait));
    expectRow(window.moduleRow(), kModuleEnabled);
    // Opening the window had registered the agent, and the file was removed above. The row must
    // report that, so a periodic refresh does not register again.
    expectRow(window.serviceRow(), kServiceNotRegistered);
    EXPECT_EQ(problemShown(window), "");

    // The module switched off as "veldrin module off" does it.
    std::string error;
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(false, error)) << error;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.moduleRow()->ok(); }, wait));
    expectRow(window.moduleRow(), kModuleOff);

    // Activation reads the state at once.
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(true, error)) << error;
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Checked without waiting for a refresh period. The other window had the focus until now, so
    // this is a real change of activation.
    expectRow(window.moduleRow(), kModuleEnabled);

    // A hidden window reads nothing.
    window.hide();
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(false, error)) << error;
    // Waits the full time with the setting off. The row still showing it as on proves that the
    // hidden window did not refresh.
    QTest::qWait(wait);
    expectRow(window.moduleRow(), kModuleEnabled);
}

// The user's volumes, each with its URL, mount point and the state of its server as its module
// recorded it: a real FUSE mount of the stand-in module, whose record is then rewritten the way
// the module rewrites it when its server goes and comes back.
TEST(StatusWindowLife, ShowsEachVolumeWithTheStateOfItsServer) {
    if (!agent::FileSystemClient::fuseUsable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
    WindowWorld world;
    world.installModule();
    TempDir point(WindowWorld::kVolumePrefix);
    const std::string url = "sftp://windowhost/srv";
    ASSERT_EQ(run({AgentWorld::fakeModule(), url, point.path()}).status, 0);
    struct Unmount {
        std::string path;
        ~Unmount() { run({"fusermount3", "-u", "-z", path}); }
    } unmount{point.path()};
    auto device = mounts::mountDevice(point.path(), "fuse.veldrinsftp");
    ASSERT_TRUE(device);
    // The module's background process writes its record after the first process has ended.
    auto server = mounts::recordedServer(*device);
    for (int waited = 0; !server && waited < 10000; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server = mounts::recordedServer(*device);
    }
    ASSERT_TRUE(server);

    StatusWindow window(world.sources());
    window.show();
    auto rowOf = [&]() -> StatusRow* {
        for (auto* row : window.volumeRows()) {
            if (row->title().toStdString() == url) return row;
        }
        return nullptr;
    };
    const int wait = 3 * StatusWindow::kRefreshMilliseconds;
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowOf() != nullptr; }, wait));
    EXPECT_TRUE(window.noVolumesLabel()->isHidden());
    expectRow(rowOf(), {true, QString::fromStdString(point.path()) + "\nVerbunden", ""});

    // 2027-01-03 12:00:00 local time.
    const QDateTime lost(QDate(2027, 1, 3), QTime(12, 0, 0));
    ASSERT_TRUE(mounts::writeRecord(*device, *server, {true, lost.toSecsSinceEpoch()}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowOf() && !rowOf()->ok(); }, wait));
    expectRow(rowOf(), {false,
                        QString::fromStdString(point.path()) +
                            "\nServer nicht erreichbar seit 2027-01-03 12:00:00",
                        ""});

    ASSERT_TRUE(mounts::writeRecord(*device, *server, {false, lost.toSecsSinceEpoch() + 60}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowOf() && rowOf()->ok(); }, wait));

    run({"fusermount3", "-u", point.path()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowOf() == nullptr; }, wait));
}

// ---- languages -------------------------------------------------------------------------------

TEST(StatusWindowTexts, EnglishForEnglishAndPlainLocales) {
    struct Case {
        const char* locale;
        const char* serviceTitle;
        const char* notRegistered;
        const char* button;
        const char* fuse;
        const char* noVolumes;
    } cases[] = {
        {"C.UTF-8", "Background service", "Not registered.", "Turn On", "fuse3 not installed",
         "No Veldrin volume is mounted."},
        {"en_GB.UTF-8", "Background service", "Not registered.", "Turn On", "fuse3 not installed",
         "No Veldrin volume is mounted."},
        {"de_DE.UTF-8", "Hintergrunddienst", "Nicht angemeldet.", "Einschalten",
         "fuse3 ist nicht installiert.", "Kein Volume von Veldrin ist eingehängt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ::setenv("LC_ALL", c.locale, 1);
        helper::installTranslation(*QCoreApplication::instance());
        {
            WindowWorld world;
            world.installModule();
            auto sources = world.sources();
            sources.fuse = [] { return helper::fuseProblem("/dev/null", {}, true); };
            StatusWindow window(sources);
            window.status().refresh();
            EXPECT_EQ(window.serviceRow()->title().toStdString(), c.serviceTitle);
            EXPECT_EQ(window.serviceRow()->detail().toStdString(), c.notRegistered);
            EXPECT_EQ(window.moduleRow()->button()->text().toStdString(), c.button);
            EXPECT_EQ(problemShown(window), c.fuse);
            EXPECT_EQ(window.noVolumesLabel()->text().toStdString(), c.noVolumes);
        }
        for (auto* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        ::unsetenv("LC_ALL");
    }
}

}  // namespace
}  // namespace veldrin::test
