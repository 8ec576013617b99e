// The helper runs of the node manager against stand-in helpers in the
// runtime folder: the argument vector, standard input, the time limit, what
// counts as a reply, and the reply's way back to the GUI thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <memory>
#include <string>

#include "QorvaneUI/NodeManagerWindow/NodeManagerJobs.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

class NodeManagerJobsTest : public ::testing::Test {
 protected:
  // Each test starts with no helper in the core home, so a script left behind cannot answer.
  void SetUp() override { ::unlink(helper().c_str()); }
  void TearDown() override {
    ::unlink(helper().c_str());
    ::unlink((coreHome() + "/seen").c_str());
  }

  static std::string helper() { return coreHome() + "/qorvane-helper"; }

  // A helper that notes its arguments and input in "seen", then runs body.
  static void stubHelper(const std::string& body) {
    // The script writes each argument in angle brackets on one line, then its standard input, into
    // seen. This makes an empty argument show as <> and keeps the input apart from the arguments.
    testing::write_file(
        helper(),
        "#!/bin/sh\n"
        "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; cat; } > \"$MIHOMO_HOME/seen\"\n" +
            body + "\n",
        0755);
  }
  static std::string seen() { return testing::read_file(coreHome() + "/seen").value_or("<none>"); }
};

TEST_F(NodeManagerJobsTest, ArgumentsInputAndReply) {
  stubHelper("printf '{\"name\":\"HK\",\"applied\":true}'");
  // The empty --name value must survive as its own argument, and the input goes to the helper's
  // standard input.
  NodeManagerReply reply =
      runNodeManager({{"save", "--name", ""}, "{\"name\":\"HK\"}", 10, JobQuality::userInitiated});
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(reply.object);
  EXPECT_EQ(*reply.object->get_string("name"), "HK");
  // The --home flag and the core home follow the job's own words.
  EXPECT_EQ(seen(),
            "<node-manager><save><--name><><--home><" + coreHome() + ">\n{\"name\":\"HK\"}");
}

TEST_F(NodeManagerJobsTest, WhatCountsAsAReply) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    bool object;
  };
  // A reply is ok only with exit status 0 and output that is a single JSON object. Any extra text,
  // standard error included, means no object. A non-zero status can still carry an object, but the
  // reply is not ok.
  const Case cases[] = {
      {.what = "an object", .body = "echo '{\"nodes\":[]}'", .ok = true, .object = true},
      {.what = "an error object and status 1",
       .body = "echo '{\"error\":\"bad\"}'; exit 1",
       .ok = false,
       .object = true},
      {.what = "an object and status 2", .body = "echo '{}'; exit 2", .ok = false, .object = true},
      {.what = "an array", .body = "echo '[1]'", .ok = false, .object = false},
      {.what = "a plain value", .body = "echo '\"text\"'", .ok = false, .object = false},
      {.what = "text after the object",
       .body = "echo '{}'; echo 'warning'",
       .ok = false,
       .object = false},
      {.what = "stderr mixed in",
       .body = "echo 'careful' >&2; echo '{}'",
       .ok = false,
       .object = false},
      {.what = "nothing", .body = "true", .ok = false, .object = false},
      {.what = "not UTF-8", .body = "printf '{\"a\":\"\\377\"}'", .ok = false, .object = false},

  };
  for (const Case& c : cases) {
    stubHelper(c.body);
    // A status job with no input and a 10 second limit.
    NodeManagerReply reply = runNodeManager({{"status"}, std::nullopt, 10, JobQuality::utility});
    EXPECT_EQ(reply.ok, c.ok) << c.what;
    EXPECT_EQ(reply.object.has_value(), c.object) << c.what;
  }
  // Without input the helper reads the application's own standard input; none is written.
  EXPECT_EQ(seen().substr(0, seen().find('\n')),
            "<node-manager><status><--home><" + coreHome() + ">");
}

TEST_F(NodeManagerJobsTest, TimeLimitAndMissingHelper) {
  stubHelper("sleep 30; echo '{}'");
  auto started = std::chrono::steady_clock::now();
  // With a 0.3 second limit, the 30 second sleep must not hold the run up to the 10 second bound.
  NodeManagerReply late = runNodeManager({{"status"}, std::nullopt, 0.3, JobQuality::utility});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(late.ok);
  EXPECT_FALSE(late.object);  // "Command timed out" is no object

  ::unlink(helper().c_str());
  NodeManagerReply missing = runNodeManager({{"status"}, std::nullopt, 10, JobQuality::utility});
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.object);
  // nodeManagerArguments builds the vector without running anything; a name with a space stays one
  // argument.
  EXPECT_EQ(nodeManagerArguments({"get", "--name", "a b"}, "/h"),
            (std::vector<std::string>{"node-manager", "get", "--name", "a b", "--home", "/h"}));
}

TEST_F(NodeManagerJobsTest, ShellJobsAnswerOnTheGuiThread) {
  QCoreApplication& app = *QCoreApplication::instance();
  stubHelper("echo '{\"nodes\":[]}'");
  auto owner = std::make_shared<int>(7);
  // The reply must reach done on the application's thread. The loop below pumps events until it
  // arrives or 20 seconds pass.
  NodeManagerJobStarter start = shellJobStarter(owner);
  int answers = 0;
  bool onGui = false;
  start({{"status"}, std::nullopt, 10, JobQuality::utility}, [&](NodeManagerReply reply) {
    ++answers;
    onGui = QThread::currentThread() == app.thread();
    EXPECT_TRUE(reply.ok);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answers == 0 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(onGui);
}

}  // namespace
}  // namespace qorvane::ui
