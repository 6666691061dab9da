// The tool's call command and its intent argument, against stub services that echo the request
// and log what arrived.
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/text_output.h>

#include "harness.h"

namespace e2e {
namespace {

using ovix::Parcel;
using ovix::String16;

constexpr const char* kQuery = "1598968902";  // the interface query's code in decimal

std::string render(const Parcel& parcel) {
  const int fd = ::memfd_create("render", MFD_CLOEXEC);
  ovix::TextOutput out(fd, true);
  parcel.print(out);
  out.flush();
  std::string text(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return text;
}

// The request the tool must send to "echo", whose interface is "c.I": the token, then `rest`.
Parcel request(void (*rest)(Parcel&) = nullptr) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("c.I")), ovix::kOk);
  if (rest) rest(parcel);
  return parcel;
}

std::string resultLine(const Parcel& reply) {
  return "Result: " + render(reply) + "\n";
}

class TarvikCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new Platform();
    log_ = platform_->folder() + "/calls.log";
    platform_->startStub({"--log", log_, "echo=c.I", "broken!", "blank="});
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  void SetUp() override { std::ofstream(log_, std::ios::trunc).flush(); }

  static Result call(std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    return platform_->tarvik(args);
  }
  // The transactions the stub received since the test began, one "NAME CODE FLAGS SIZE" a line.
  // The stub logs the caller's uid as a fifth field: every call comes from this test's user, so
  // it is checked here and left out of what the tests compare.
  static std::string log() {
    std::ifstream in(log_);
    std::string text, line;
    const std::string uid = " " + std::to_string(::getuid());
    while (std::getline(in, line)) {
      EXPECT_TRUE(line.size() > uid.size() && line.ends_with(uid)) << line;
      text += line.substr(0, line.size() - uid.size()) + "\n";
    }
    return text;
  }
  static std::string sent(const std::string& code, const Parcel& parcel) {
    return std::string("echo ") + kQuery + " 0 0\necho " + code + " 0 " +
           std::to_string(parcel.dataSize()) + "\n";
  }
  void expectCall(std::vector<std::string> args, const std::string& code, const Parcel& expected) {
    std::ofstream(log_, std::ios::trunc).flush();
    Result result = call(args);
    EXPECT_EQ(result.out, resultLine(expected));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(log(), sent(code, expected));
  }

  static Platform* platform_;
  static std::string log_;
};
Platform* TarvikCall::platform_ = nullptr;
std::string TarvikCall::log_;

TEST_F(TarvikCall, SendsTheInterfaceTokenAloneAndPrintsTheReply) {
  Result result = call({"echo", "3"});
  EXPECT_EQ(result.out,
            "Result: Parcel(16 bytes)\n"
            "  0000: 4f564958 00000003 002e0063 00000049  'XIVO....c...I...'\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(log(), std::string("echo ") + kQuery + " 0 0\necho 3 0 16\n");
}

TEST_F(TarvikCall, WritesEachArgumentKindInCommandLineOrder) {
  Result result = call({"echo", "1", "i32", "7", "s16", "hi", "null"});
  EXPECT_EQ(result.out,
            "Result: Parcel(40 bytes)\n"
            "  0000: 4f564958 00000003 002e0063 00000049  'XIVO....c...I...'\n"
            "  0010: 00000007 00000002 00690068 00000000  '........h.i.....'\n"
            "  0020: 4e554c4c 00000000                    'LLUN....'\n");
  EXPECT_EQ(result.status, 0);
  expectCall({"echo", "2", "null", "s16", "", "i32", "-5", "s16", "W\xC3\xB6rld \xF0\x9F\x98\x80"},
             "2", request([](Parcel& p) {
               EXPECT_EQ(p.writeStrongBinder(nullptr), ovix::kOk);
               EXPECT_EQ(p.writeString16(String16("")), ovix::kOk);
               EXPECT_EQ(p.writeInt32(-5),
                         ovix::kOk);  // an operand that looks like an option is still an operand
               EXPECT_EQ(p.writeString16(String16(u"W\u00F6rld \U0001F600")), ovix::kOk);
             }));
}

TEST_F(TarvikCall, ParsesNumbersLikeAtoiAndClampsOutOfRangeValues) {
  expectCall({"echo", "abc"}, "0", request());
  expectCall({"echo", "-1"}, "4294967295", request());
  expectCall({"echo", "4294967296"}, "4294967295", request());
  expectCall({"echo", " 12x"}, "12", request());
  expectCall(
      {"echo", "1", "i32", "4294967295", "i32", "12abc", "i32", "0x10", "i32", "-99999999999"}, "1",
      request([](Parcel& p) {
        EXPECT_EQ(p.writeInt32(-1), ovix::kOk);
        EXPECT_EQ(p.writeInt32(12), ovix::kOk);
        EXPECT_EQ(p.writeInt32(0), ovix::kOk);
        EXPECT_EQ(p.writeInt32(INT32_MIN), ovix::kOk);
      }));
}

TEST_F(TarvikCall, ReportsMissingOperandsWithTheUsageText) {
  Result result = call({});
  EXPECT_EQ(result.out, kUsage);
  EXPECT_EQ(result.err, "tarvik: No service specified for call\n");
  EXPECT_EQ(result.status, 10);
  result = call({"echo"});
  EXPECT_EQ(result.out, kUsage);
  EXPECT_EQ(result.err, "tarvik: No code specified for call\n");
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(log(), "");  // nothing was asked of the service
}

TEST_F(TarvikCall, ReportsAServiceThatIsMissingOrHasNoInterface) {
  for (const char* name : {"nope", "broken", "blank", ""}) {
    Result result = call({name, "1", "i32", "5"});
    EXPECT_EQ(result.out, "");  // no result and no usage text
    EXPECT_EQ(result.err, std::string("tarvik: Service ") + name + " does not exist\n");
    EXPECT_EQ(result.status, 10);
  }
  // The two that exist were asked for their interface, and sent nothing else.
  EXPECT_EQ(log(), std::string("broken ") + kQuery + " 0 0\nblank " + kQuery + " 0 0\n");
}

TEST_F(TarvikCall, SendsNothingWhenAnArgumentIsRejected) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"echo", "1", "i32"}, "tarvik: no integer supplied for 'i32'\n"},
      {{"echo", "1", "i32", "7", "s16"}, "tarvik: no string supplied for 's16'\n"},
      {{"echo", "1", "foo", "i32", "7"}, "tarvik: unknown option foo\n"},
      {{"echo", "1", "I32", "7"}, "tarvik: unknown option I32\n"},
      {{"echo", "1", "null", ""}, "tarvik: unknown option \n"},
      {{"echo", "1", "intent", "action=a", "", "i32", "1"}, "tarvik: unknown option \n"},
      {{"echo", "1", "intent", "==", "x"}, "tarvik: unknown option ==\n"},
  };
  for (const auto& [args, error] : cases) {
    std::ofstream(log_, std::ios::trunc).flush();
    Result result = call(args);
    EXPECT_EQ(result.out, kUsage) << error;
    EXPECT_EQ(result.err, error);
    EXPECT_EQ(result.status, 10);
    EXPECT_EQ(log(), std::string("echo ") + kQuery + " 0 0\n") << "a call was sent for " << error;
  }
}

TEST_F(TarvikCall, EncodesTheIntentRecord) {
  expectCall({"echo", "5", "intent"}, "5", request([](Parcel& p) {
               for (int32_t word : {-1, -1, -1, 0, -1, 0, -1})
                 EXPECT_EQ(p.writeInt32(word), ovix::kOk);
             }));
  expectCall({"echo", "5", "intent", "action=VIEW", "data=x", "launchFlags=12abc", "categories=a,b",
              "foo=1", "i32", "5", "component=c/d", "type=t==u"},
             "5", request([](Parcel& p) {
               EXPECT_EQ(p.writeString16(String16("VIEW")), ovix::kOk);
               EXPECT_EQ(p.writeString16(String16("x")), ovix::kOk);
               EXPECT_EQ(p.writeString16(String16("t")), ovix::kOk);
               EXPECT_EQ(p.writeInt32(12), ovix::kOk);
               EXPECT_EQ(p.writeString16(String16("c/d")), ovix::kOk);
               EXPECT_EQ(p.writeInt32(0), ovix::kOk);
               EXPECT_EQ(p.writeInt32(-1), ovix::kOk);
             }));
  expectCall({"echo", "5", "i32", "9", "intent", "=action=a", "launchFlags"}, "5",
             request([](Parcel& p) {
               EXPECT_EQ(p.writeInt32(9), ovix::kOk);
               EXPECT_EQ(p.writeString16(String16("a")), ovix::kOk);
               for (int32_t word : {-1, -1, 0, -1, 0, -1}) EXPECT_EQ(p.writeInt32(word), ovix::kOk);
             }));
}

TEST_F(TarvikCall, CarriesLargeRequestsAndRefusesOnesOverTheLimit) {
  // One argument may not exceed 128 KiB, so large requests are built from several strings.
  const std::string chunk(100000, 'L');
  // Three strings of 200,008 bytes after the 16-byte token: sent out of line, in a memfd.
  Result result = call({"echo", "1", "s16", chunk, "s16", chunk, "s16", chunk});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.substr(0, 32), "Result: Parcel(600040 bytes)\n  0");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(log(), std::string("echo ") + kQuery + " 0 0\necho 1 0 600040\n");

  std::ofstream(log_, std::ios::trunc).flush();
  std::vector<std::string> tooLarge = {"echo", "1"};  // 1.2 MB in all
  for (int i = 0; i < 6; ++i) tooLarge.insert(tooLarge.end(), {"s16", chunk});
  result = call(tooLarge);
  EXPECT_EQ(result.out, "Result: Parcel(empty)\n");  // refused before it was sent
  EXPECT_EQ(result.err, "tarvik: Transaction failed with status -90 (TOO_LARGE)\n");
  EXPECT_EQ(result.status, 10);
  EXPECT_EQ(log(), std::string("echo ") + kQuery + " 0 0\n");  // nothing reached the service
}

// A call whose transaction fails prints its result as any call does, then says on standard error
// that it failed and with which status, and exits 10. Each failure comes from a real program: the
// demo services, a host killed while it holds the call, the transport's size limit, and a host
// that answers with whatever status its caller asks for (the code).
TEST(TarvikCallFailure, ReportsEveryFailedTransactionWithItsStatus) {
  Platform platform;
  const pid_t demo = start({binaryPath("ovix-demo"), "--no-reconnect"}, platform.env(), true);
  const pid_t anyStatus = start({binaryPath("ovix-test-status-host")}, platform.env(), true);
  const std::string log = platform.folder() + "/slow.log";
  // The delay holds every transaction, the interface query included, long enough to kill the
  // host while it holds the call.
  const pid_t slow = platform.startStub({"--delay", "2000", "--log", log, "slow=s.I"});

  std::vector<std::string> tooLarge = {"call", "demo.echo", "1"};  // 1.2 MB
  for (int i = 0; i < 6; ++i) tooLarge.insert(tooLarge.end(), {"s16", std::string(100000, 'L')});
  const auto int32Reply = [](int32_t value) {
    Parcel reply;
    EXPECT_EQ(reply.writeInt32(value), ovix::kOk);
    return resultLine(reply);
  };
  const std::string failed = "tarvik: Transaction failed with status ";
  struct Case {
    std::vector<std::string> args;
    bool killHostMidCall;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"call", "demo.counter", "99"},
       false,
       "Result: Parcel(empty)\n",
       failed + "-74 (UNKNOWN_TRANSACTION)\n",
       10},
      {{"call", "demo.counter", "1"},
       false,
       "Result: Parcel(empty)\n",  // no amount to add
       failed + "-22 (BAD_VALUE)\n",
       10},
      {tooLarge, false, "Result: Parcel(empty)\n", failed + "-90 (TOO_LARGE)\n", 10},
      {{"call", "slow", "1"}, true, "Result: Parcel(empty)\n", failed + "-32 (DEAD_OBJECT)\n", 10},
      // A failing service's reply is printed as it came.
      {{"call", "status.any", "-1"},
       false,
       int32Reply(-1),
       failed + "-1 (PERMISSION_DENIED)\n",
       10},
      // Values the protocol's table does not list get no name, even those the library names
      // (-11 is its WOULD_BLOCK, which never travels on the wire).
      {{"call", "status.any", "4294967285"}, false, int32Reply(-11), failed + "-11\n", 10},
      {{"call", "status.any", "7"}, false, int32Reply(7), failed + "7\n", 10},
      {{"call", "status.any", "2147483648"},
       false,
       int32Reply(INT32_MIN),
       failed + "-2147483648\n",
       10},
      {{"call", "status.any", "0"}, false, int32Reply(0), "", 0},
      // An argument error is misuse, as before: nothing is sent, so no transaction fails.
      {{"call", "status.any", "5", "i32"},
       false,
       kUsage,
       "tarvik: no integer supplied for 'i32'\n",
       10},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[1] + " " + c.args[2];
    Result result;
    if (!c.killHostMidCall) {
      result = platform.tarvik(c.args);
    } else {
      std::thread tool([&] { result = platform.tarvik(c.args); });
      // The host logs a transaction as it arrives: the query first, then the call.
      const std::string callLine = c.args[1] + " " + c.args[2] + " ";
      for (int i = 0; i < 3000; ++i) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("\n" + callLine) != std::string::npos) break;
        ::usleep(5000);
      }
      ::kill(slow, SIGKILL);
      tool.join();
    }
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, c.err) << what;
    EXPECT_EQ(result.status, c.status) << what;
  }
  EXPECT_EQ(platform.waitForHost(slow, 10), 128 + SIGKILL);
  EXPECT_EQ(platform.stopManager(), 0);
  EXPECT_EQ(waitFor(demo, 10), 0);
  EXPECT_EQ(waitFor(anyStatus, 10), 0);
}

}  // namespace
}  // namespace e2e
