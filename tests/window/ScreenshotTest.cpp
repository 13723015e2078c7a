// The status window on a real X server (Xvfb): the picture the X server holds of the window is
// saved into the build folder (window/status-window-*.png) for a person to look at, and checked
// for the colours of its symbols and its problem line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTranslator>
#include <cstdlib>
#include <filesystem>

#include "helper/agent/FileSystemClient.h"
#include "helper/shell/StatusWindow.h"
#include "tests/window/WindowSupport.h"

namespace veldrin::test {
namespace {

namespace fs = std::filesystem;

// An Xvfb server on a free display; DISPLAY names it while the object lives.
class XServer {
  public:
    XServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
            ::setenv("DISPLAY", display_.c_str(), 1);
        }
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

XServer* server = nullptr;

// The X server lives from before the application until after it.
class XEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        server = new XServer;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        application_.SetUp();
    }
    void TearDown() override {
        application_.TearDown();
        delete server;
        server = nullptr;
    }

  private:
    QtApplication application_;
};

const bool kApplication = [] {
    ::testing::AddGlobalTestEnvironment(new XEnvironment);
    return true;
}();

int countNear(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 24 &&
                std::abs(pixel.green() - colour.green()) < 24 &&
                std::abs(pixel.blue() - colour.blue()) < 24)
                ++count;
        }
    }
    return count;
}

// No two texts or buttons of the window cover each other.
void expectNoOverlaps(QWidget& window) {
    QList<QWidget*> parts;
    for (QWidget* child : window.findChildren<QWidget*>()) {
        bool text = qobject_cast<QLabel*>(child) || qobject_cast<QPushButton*>(child);
        if (text && child->isVisible()) parts << child;
    }
    ASSERT_GT(parts.size(), 8);
    for (int i = 0; i < parts.size(); ++i) {
        QRect a(parts[i]->mapTo(&window, QPoint(0, 0)), parts[i]->size());
        EXPECT_TRUE(window.rect().contains(a)) << parts[i]->objectName().toStdString();
        for (int j = i + 1; j < parts.size(); ++j) {
            QRect b(parts[j]->mapTo(&window, QPoint(0, 0)), parts[j]->size());
            EXPECT_FALSE(a.intersects(b)) << parts[i]->objectName().toStdString() << " / "
                                          << parts[j]->objectName().toStdString();
        }
    }
}

QImage screenshotOf(QWidget& window) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    QPoint origin = window.mapToGlobal(QPoint(0, 0));
    // The X server's own pixels of the window's area, not a rendering by the widget.
    return window.screen()
        ->grabWindow(0, origin.x(), origin.y(), window.width(), window.height())
        .toImage();
}

std::string savedPath(const char* name) {
    const char* build = std::getenv("VELDRIN_BUILD_DIR");
    fs::path folder = fs::path(build ? build : ".") / "window";
    fs::create_directories(folder);
    return (folder / name).string();
}

TEST(StatusWindowScreenshot, GermanWithAProblem) {
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    WindowWorld world;  // no module beside the helper: an orange row and a problem line
    helper::StatusWindow window(world.sources());
    QImage image = screenshotOf(window);
    ASSERT_FALSE(image.isNull());
    std::string path = savedPath("status-window-de.png");
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    std::printf("screenshot: %s (%dx%d)\n", path.c_str(), image.width(), image.height());
    EXPECT_EQ(image.width(), 460);
    expectNoOverlaps(window);
    EXPECT_GT(countNear(image, QColor(0x34, 0xc7, 0x59)), 50);  // the green symbol
    EXPECT_GT(countNear(image, QColor(0xff, 0x95, 0x00)), 50);  // the orange symbol
    EXPECT_GT(countNear(image, QColor(0xd7, 0x00, 0x15)), 20);  // the red problem text
}

TEST(StatusWindowScreenshot, EnglishAllInOrder) {
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    helper::installTranslation(*QCoreApplication::instance());
    WindowWorld world;
    world.installModule();
    helper::StatusWindow window(world.sources());
    QImage image = screenshotOf(window);
    expectNoOverlaps(window);
    std::string path = savedPath("status-window-en.png");
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    std::printf("screenshot: %s (%dx%d)\n", path.c_str(), image.width(), image.height());
    EXPECT_GT(countNear(image, QColor(0x34, 0xc7, 0x59)), 100);  // two green symbols
    EXPECT_EQ(countNear(image, QColor(0xff, 0x95, 0x00)), 0);
    EXPECT_EQ(countNear(image, QColor(0xd7, 0x00, 0x15)), 0);
    ::unsetenv("LC_ALL");
}

// A volume with a long URL: its row is as wide as the others, and the window as high as every
// text needs (the row is added while the window is shown).
TEST(StatusWindowScreenshot, VolumesWithLongNamesFitTheWindow) {
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    if (!agent::FileSystemClient::fuseUsable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
    WindowWorld world;
    world.installModule();
    TempDir point(std::string(WindowWorld::kVolumePrefix) +
                  "-with-a-long-folder-name-for-the-test");
    const std::string url =
        "sftp://someone@a-rather-long-host-name.example.org:2222/srv/projects/with/a/long/path";
    ASSERT_EQ(run({AgentWorld::fakeModule(), url, point.path()}).status, 0);
    struct Unmount {
        std::string path;
        ~Unmount() { run({"fusermount3", "-u", "-z", path}); }
    } unmount{point.path()};
    helper::StatusWindow window(world.sources());
    QImage image = screenshotOf(window);
    ASSERT_TRUE(image.save(QString::fromStdString(savedPath("status-window-volumes.png"))));
    EXPECT_EQ(image.width(), 460);
    ASSERT_FALSE(window.volumeRows().empty());
    expectNoOverlaps(window);
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisible() || !label->wordWrap()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->objectName().toStdString() << ": " << label->text().toStdString();
    }
}

}  // namespace
}  // namespace veldrin::test
