#include "support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace veltra::e2e {
namespace {

using namespace std::chrono_literals;

ChildProcess shell(const std::string& script) {
  return ChildProcess({"/bin/sh", "-c", script}, std::filesystem::temp_directory_path());
}

// The background part starts writing only once the shell has been reaped
// (`kill -0` still finds a zombie), so its lines are certain to arrive after
// waitExit has seen the exit: they can be there only if it waits for them.
TEST(ChildProcess, OutputWrittenAroundTheExitIsAllThereOnceWaitExitReturns) {
  auto child = shell(
      "echo first; "
      "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; "
      " i=0; while [ $i -lt 200 ]; do echo line $i; i=$((i+1)); done) &");

  ASSERT_EQ(child.waitExit(30s), 0);
  const ChildProcess::Lines lines = child.lines();
  ASSERT_EQ(lines.size(), 201u) << child.transcript();
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "line 199");
}

TEST(ChildProcess, AGrandchildHoldingThePipeDoesNotHangWaitExit) {
  auto child = shell("sleep 300 & echo $!");

  EXPECT_EQ(child.waitExit(30s), 0);
  const ChildProcess::Lines lines = child.lines();
  ASSERT_EQ(lines.size(), 1u);
  ::kill(std::stoi(lines.front()), SIGKILL);
}

}  // namespace
}  // namespace veltra::e2e
