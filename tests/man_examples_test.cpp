// The service and the client that ovix(7) shows, built from the page's own text (see
// tests/CMakeLists.txt), against a real manager and the real tool.
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/service_manager.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(ManPageExamples, TheServiceAnswersTheClientAndTarvikAsThePageShows) {
  Platform platform;
  const pid_t service = start({binaryPath("ovix-example-upper-service")}, platform.env(), false);
  ovix::sp<ovix::ServiceManager> manager = ovix::ServiceManager::connect(platform.socket());
  ASSERT_TRUE(manager);
  bool registered = false;
  for (int i = 0; i < 1000 && !registered; ++i) {
    registered = manager->lookupService(ovix::String16("example.upper")) != nullptr;
    if (!registered) ::usleep(10000);
  }
  ASSERT_TRUE(registered) << "the example service never registered";
  manager.clear();

  const std::string client = binaryPath("ovix-example-upper-client");
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{client, "Hello, world"}, "HELLO, WORLD\n", "", 0},
      {{client, "gr\xC3\xBC\xC3\x9F dich"}, "GR\xC3\xBC\xC3\x9F DICH\n", "", 0},  // ASCII only
      {{client}, "", "usage: upper-client TEXT\n", 2},
      // The transcript of the page, and a code of no method.
      {{binaryPath("ovixctl"), "call", "example.upper", "upper", "hi"}, "result: HI\n", "", 0},
      {{binaryPath("tarvik"), "call", "example.upper", "1", "s16", "hi"},
       "Result: Parcel(12 bytes)\n  0000: 00000002 00490048 00000000           '....H.I.....'\n",
       "",
       0},
      {{binaryPath("tarvik"), "call", "example.upper", "2"},
       "Result: Parcel(empty)\n",
       "tarvik: Transaction failed with status -74 (UNKNOWN_TRANSACTION)\n",
       10},
  };
  for (const Case& c : cases) {
    const Result result = run(c.argv, platform.env());
    EXPECT_EQ(result.out, c.out) << c.argv.back();
    EXPECT_EQ(result.err, c.err) << c.argv.back();
    EXPECT_EQ(result.status, c.status) << c.argv.back();
  }

  // The service ends with its manager; the client then finds none.
  EXPECT_EQ(platform.stopManager(), 0);
  EXPECT_EQ(waitFor(service, 10), 0);
  const Result result = run({client, "x"}, platform.env());
  EXPECT_EQ(result.err, "upper-client: no service manager\n");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace e2e
