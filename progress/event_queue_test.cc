// The list form of the event queue and the window decision. The X form is tested with the
// progress window, whose window it addresses.
#include "progress/event_queue.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "context/context.h"
#include "gtest/gtest.h"
#include "tests/support/process.h"

// Let the sanitizers' allocator report a failed allocation as the C library does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

class ListQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_ResetContext();
    MX_ResetEventQueue();
    m_bUseX = 0;
  }
  void TearDown() override { MX_ResetEventQueue(); }
};

TEST_F(ListQueueTest, TakesInSendingOrderThenFinishesOnEmpty) {
  SendEvent(EV_START);
  SendEvent(EV_STAGE);
  SendEvent(EV_STAGED);
  EXPECT_EQ(NextEvent(), EV_START);
  EXPECT_EQ(NextEvent(), EV_STAGE);
  EXPECT_EQ(NextEvent(), EV_STAGED);
  EXPECT_EQ(m_pEventList, nullptr);
  EXPECT_EQ(NextEvent(), EV_FINISH);
  EXPECT_EQ(NextEvent(), EV_FINISH);
  EXPECT_EQ(m_pEventList, nullptr);
}

TEST_F(ListQueueTest, InterleavedSendsAppendBehindWhatIsQueued) {
  SendEvent(EV_START);
  SendEvent(EV_NONE);
  EXPECT_EQ(NextEvent(), EV_START);
  SendEvent(EV_STAGE);
  SendEvent(42);  // unknown codes are carried as they are; the driver ignores them
  EXPECT_EQ(NextEvent(), EV_NONE);
  SendEvent(EV_REDRAW);
  EXPECT_EQ(NextEvent(), EV_STAGE);
  EXPECT_EQ(NextEvent(), 42);
  EXPECT_EQ(NextEvent(), EV_REDRAW);
  EXPECT_EQ(NextEvent(), EV_FINISH);
}

TEST_F(ListQueueTest, ResetDropsQueuedEvents) {
  for (int i = 0; i < 100; ++i) SendEvent(EV_STAGE);
  MX_ResetEventQueue();
  EXPECT_EQ(m_pEventList, nullptr);
  EXPECT_EQ(NextEvent(), EV_FINISH);
}

TEST_F(ListQueueTest, NoMemoryForAnEventEndsTheRunWithAMessage) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    gpProgramName = "./setup";
    // Once the run is ending, room again for what the sanitizers do at exit.
    atexit([] {
      rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      getrlimit(RLIMIT_AS, &unlimited);
      unlimited.rlim_cur = unlimited.rlim_max;
      setrlimit(RLIMIT_AS, &unlimited);
    });
    // No more address space for the child: queueing must end in the message, not a crash.
    rlimit limit = {0, 0};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_AS, &limit);
    for (;;) SendEvent(EV_START);
  }
  close(fds[1]);
  const std::string err = mxtest::ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(err, "./setup: out of memory for an install event\n");
}

bool MayUseXWith(std::vector<std::string> args) {
  args.insert(args.begin(), "setup");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return MayUseX(static_cast<int>(args.size()), argv.data());
}

TEST(MayUseXTest, ConsoleSwitchesArePrefixesAnywhereAfterTheProgramName) {
  struct Case {
    std::vector<std::string> args;
    bool use_x;
  };
  const Case cases[] = {
      {{}, true},
      {{"-r"}, true},  // all three characters of "-r:" are needed
      {{"-r:"}, false},
      {{"-r:/tmp/x"}, false},
      {{"-rsp1"}, false},
      {{"-rsp2"}, false},
      {{"-rsp10"}, false},
      {{"-rsp3"}, true},
      {{"-rsp"}, true},
      {{"-R:/tmp/x"}, true},
      {{"x-r:"}, true},
      {{"-extract", "/tmp", "-patch:/opt/p", "-rsp2"}, false},
      {{"-extract", "-r:", "more"}, false},
      {{"-extract", "dir", "-patch:x"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(MayUseXWith(c.args), c.use_x) << "arguments:" << shown;
  }
}

TEST(MayUseXTest, ProgramNameItselfDoesNotCount) {
  char name[] = "-r:setup";
  char* argv[] = {name, nullptr};
  EXPECT_TRUE(MayUseX(1, argv));
}

}  // namespace
