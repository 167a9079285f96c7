// The studio program as a process: SIGTERM quits it cleanly after the engines are released, and
// under a real X server the main window is saved as a picture for people to look at.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QPixmap>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Lumora/LumoraApp.h"
#include "Lumora/QuitController.h"
#include "Lumora/RootShell.h"
#include "Lumora/StudioWindow.h"
#include "ShellTesting.h"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int stderrFd = -1;
  std::string output;

  // Reads the child's standard error until `needle` appears or `limit` passes.
  bool waitForLine(const std::string& needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stderrFd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(stderrFd, buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, std::size_t(n));
    }
    return true;
  }

  // The exit status, or -1 when the child has not ended within `limit`.
  int waitForExit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (stderrFd >= 0) ::close(stderrFd);
  }
};

TEST(StudioProcess, SigtermQuitsTheStudioCleanly) {
  Child child;
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  }
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = LUMORA_STUDIO_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  ASSERT_EQ(0, ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.stderrFd = pipeFds[0];

  ASSERT_TRUE(child.waitForLine("Lumora studio window shown", std::chrono::seconds(60))) << child.output;
  ASSERT_EQ(0, ::kill(child.pid, SIGTERM));
  EXPECT_EQ(0, child.waitForExit(std::chrono::seconds(60))) << child.output;
  child.waitForLine("\x01never", std::chrono::seconds(1));
  EXPECT_NE(std::string::npos, child.output.find("Termination signal received")) << child.output;
}

// Runs only under `xvfb-run` (CTest's screenshot entry): the real window-system path.
TEST(StudioScreenshot, SavesTheMainWindow) {
  if (!ShellTesting::underXvfb()) GTEST_SKIP() << "needs an X server (run by the xvfb CTest entry)";
  ShellTesting::application();
  auto video = std::make_shared<Lumora::UnavailableVideoStore>();
  Lumora::LumoraApp app(ShellTesting::mainExecutor(), {}, video);
  Lumora::QuitController quit(app.appDelegate());
  quit.setExit([](int) {});
  Lumora::StudioWindow window(app, quit, {});
  window.show();
  window.activateWindow();
  ASSERT_TRUE(ShellTesting::waitUntil([&] { return window.isActiveWindow() || window.isVisible(); }));
  ShellTesting::settle();
  QTest::qWait(300);
  const QPixmap shot = window.grab();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(QSize(1360, 860), shot.size() / shot.devicePixelRatio());
  const std::filesystem::path folder = LUMORA_TEST_ARTIFACTS_DIR;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(shot.save(QString::fromStdString((folder / "studio-main-window.png").string())));

  window.rootShell()->open(Lumora::StudioLane::video);
  ASSERT_TRUE(ShellTesting::waitUntil([&] { return app.navigation().activeLane() == Lumora::StudioLane::video; }));
  ShellTesting::settle();
  QTest::qWait(200);
  ASSERT_TRUE(window.grab().save(QString::fromStdString((folder / "studio-video-lane.png").string())));

  // The forced dark appearance of test mode, the way a person checks contrast.
  auto darkProfile = Lumora::StudioAccessibilityProfile::fromLaunchArguments(
      {"Lumora", "--studio-test-mode", "--studio-appearance", "dark"});
  Lumora::LumoraApp darkApp(ShellTesting::mainExecutor(), {}, std::make_shared<Lumora::UnavailableVideoStore>());
  Lumora::QuitController darkQuit(darkApp.appDelegate());
  darkQuit.setExit([](int) {});
  Lumora::StudioWindow dark(darkApp, darkQuit, darkProfile);
  dark.show();
  ShellTesting::settle();
  QTest::qWait(200);
  const QImage darkShot = dark.grab().toImage();
  ASSERT_TRUE(darkShot.save(QString::fromStdString((folder / "studio-main-window-dark.png").string())));
  // The inspector column is painted with the dark window colour.
  EXPECT_LT(qGray(darkShot.pixel(darkShot.width() - 20, darkShot.height() - 20)), 96);
}

}  // namespace
