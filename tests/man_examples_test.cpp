// The service and the client that ovix(7) shows, built from the page's own text (see
// tests/CMakeLists.txt), against a real manager and the real tool.
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/service_manager.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(ManPageExamples, TheServiceAnswersTheClientAndTarvikAsThePageShows) {
  Platform platform;
  const std::string client = binaryPath("ovix-example-upper-client");
  // As the page runs them, on one line: the client waits for the service that starts beside it.
  // Each run has a manager of its own, so that every client meets a service still starting.
  for (int i = 0; i < 20; ++i) {
    Result both = run({binaryPath("ovix-session"), "sh", "-c",
                       binaryPath("ovix-example-upper-service") + " & " + client + " 'Hello'"});
    ASSERT_EQ(both.out + both.err, "HELLO\n") << "run " << i;
    ASSERT_EQ(both.status, 0);
  }
  const pid_t service = start({binaryPath("ovix-example-upper-service")}, platform.env(), false);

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

  // A service that may not register says why, and what to do, in the library's own words.
  if (::geteuid() == 0) {
    ::chmod(platform.folder().c_str(), 0755);
    const Result refused = run({binaryPath("ovix-example-upper-service")}, platform.env(), 10,
                               [] { becomeOtherUser(); });
    EXPECT_EQ(refused.err,
              "upper-service: uid 65534 may not register names with this service manager; start "
              "it with --allow-uid 65534, or register as root or as the manager's own user\n");
    EXPECT_EQ(refused.status, 1);
  }

  // The service outlives its manager; the client then finds none, and the service is stopped:
  // run() returns kOk.
  EXPECT_EQ(platform.stopManager(), 0);
  const Result result = run({client, "x"}, platform.env());
  EXPECT_EQ(result.err, "upper-client: no service manager\n");
  EXPECT_EQ(result.status, 1);
  ::kill(service, SIGTERM);
  EXPECT_EQ(waitFor(service, 10), 0);
}

}  // namespace
}  // namespace e2e
