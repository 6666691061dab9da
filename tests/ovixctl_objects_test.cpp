// ovixctl and objects: the interfaces a description holds for them, @listen (the one object a
// command line can hand a service), and objects a service returns, against the demo counter.
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo.h"
#include "harness.h"

namespace e2e {
namespace {

Result ovixctl(const Platform& platform, std::vector<std::string> args) {
  args.insert(args.begin(), binaryPath("ovixctl"));
  return run(args, platform.env());
}

std::string contents(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An ovixctl left running, its output going to files.
struct Running {
  pid_t pid = -1;
  std::string out, err;

  // The output once it holds `lines` lines, or after 10 seconds.
  std::string await(size_t lines) const {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text = contents(out);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
};

Running startOvixctl(const Platform& platform, const std::string& folder, const std::string& name,
                     std::vector<std::string> args) {
  Running running{-1, folder + "/" + name + ".out", folder + "/" + name + ".err"};
  args.insert(args.begin(), binaryPath("ovixctl"));
  running.pid = start(args, platform.env(), false, 0, [&] {
    ::dup2(::open(running.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
    ::dup2(::open(running.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
  });
  return running;
}

// What needs no object to travel: the description of every interface the counter's objects are
// of, and every way of giving an object but ovixctl's own refused before anything is sent.
TEST(OvixctlObjects, DescribesTheInterfacesOfAServicesObjectsAndTakesNoObjectButItsOwn) {
  Platform platform;
  const pid_t demo = start({binaryPath("ovix-demo"), "--no-reconnect"}, platform.env(), true);
  char fingerprint[17];
  std::snprintf(fingerprint, sizeof fingerprint, "%016llx",
                static_cast<unsigned long long>(ovix::demo::ICounter::kFingerprint));
  const Result text = ovixctl(platform, {"describe", "demo.counter"});
  EXPECT_EQ(text.out, std::string("demo.counter: ovix.demo.ICounter (fingerprint ") + fingerprint +
                          ")\n" + ovix::demo::ICounter::kDescription);
  const auto json =
      nlohmann::json::parse(ovixctl(platform, {"--json", "describe", "demo.counter"}).out);
  ASSERT_EQ(json["interfaces"].size(), 2u);
  EXPECT_EQ(json["interfaces"][0]["name"], "ovix.demo.ICounterListener");
  EXPECT_EQ(json["interfaces"][0]["methods"][0]["oneway"], true);
  EXPECT_EQ(json["interfaces"][1]["name"], "ovix.demo.ICounterSession");
  EXPECT_EQ(json["methods"][3]["params"][0],
            nlohmann::json({{"name", "listener"}, {"type", "ovix.demo.ICounterListener"}}));

  // Every way of giving an object but ovixctl's own is misuse, and sends nothing; by code, only
  // the null reference can be given.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } misuse[] = {
      {{"listen", "x"}, "listener: not ovix.demo.ICounterListener (@listen): 'x'"},
      {{"unlisten", "--args", R"({"listener":{"handle":1}})"},
       R"(listener: not ovix.demo.ICounterListener (@listen): {"handle":1})"},
      {{"add", "5", "--count", "2"}, "--count goes with a parameter given as @listen"},
      {{"4", "@listen"}, "unknown argument kind '@listen'"},
  };
  for (const auto& c : misuse) {
    std::vector<std::string> args = {"call", "demo.counter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = ovixctl(platform, args);
    EXPECT_EQ(result.err, "ovixctl: call: " + c.err + "\n") << testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(c.args);
  }
  // Text is text, whatever it looks like.
  EXPECT_EQ(ovixctl(platform, {"call", "demo.greeter", "greet", "@listen"}).out,
            "greeting: Hello, @listen!\n");
  // Nothing reached the counter.
  EXPECT_EQ(ovixctl(platform, {"call", "demo.counter", "get"}).out, "total: 0\n");
  platform.stopManager();
  EXPECT_EQ(waitFor(demo, 10), 0);
}

TEST(OvixctlObjects, ListensToTheCallsAServiceMakesToItsObjectUntilToldOrGone) {
  Platform platform;
  const pid_t demo = start({binaryPath("ovix-demo"), "--no-reconnect"}, platform.env(), true);
  TempDir dir;
  const auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"call", "demo.counter"});
    return ovixctl(platform, args);
  };
  // A service that lets go of the object at once ends the listening at once: nothing can call.
  const Result released = call({"unlisten", "@listen"});
  EXPECT_EQ(std::make_tuple(released.out, released.err, released.status),
            std::make_tuple("", "", 0));

  // An object a service returns is shown as what it is.
  EXPECT_EQ(call({"openSession"}).out, "session: object ovix.demo.ICounterSession\n");
  EXPECT_EQ(nlohmann::json::parse(call({"--json", "openSession"}).out)["results"],
            nlohmann::json::parse(R"({"session":{"object":"ovix.demo.ICounterSession"}})"));

  // JSON: the reply, then one object a call, until --count calls have come.
  const Running counted =
      startOvixctl(platform, dir.path(), "counted",
                   {"--json", "call", "--count", "2", "demo.counter", "listen", "@listen"});
  const std::string reply = R"({"status":0,"status_name":"OK","error":null,"results":{}})"
                            "\n";
  ASSERT_EQ(counted.await(1), reply) << contents(counted.err);
  EXPECT_EQ(call({"add", "5"}).out, "total: 5\n");
  EXPECT_EQ(call({"add", "-5"}).out, "total: 0\n");
  EXPECT_EQ(waitFor(counted.pid, 10), 0) << contents(counted.err);
  const std::string told = R"({"param":"listener","interface":"ovix.demo.ICounterListener",)"
                           R"("method":"changed","code":1,"values":{"total":)";
  EXPECT_EQ(contents(counted.out), reply + told + "5}}\n" + told + "0}}\n");

  // Text: one line a call, until a stop signal, after which what came is out and all is well.
  const Running stopped =
      startOvixctl(platform, dir.path(), "stopped", {"call", "demo.counter", "listen", "@listen"});
  std::string heard;
  for (int i = 0; i < 100 && heard.empty(); ++i) {  // until it listens: it prints no reply
    EXPECT_EQ(call({"add", "0"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    heard = contents(stopped.out);
  }
  EXPECT_EQ(call({"add", "2"}).status, 0);
  EXPECT_EQ(call({"reset"}).status, 0);
  const std::string zero = "listener: changed(total: 0)\n";
  stopped.await(heard.size() / zero.size() + 2);
  ::kill(stopped.pid, SIGINT);
  EXPECT_EQ(waitFor(stopped.pid, 10), 0) << contents(stopped.err);
  heard = contents(stopped.out);
  std::string expected;
  while (expected.size() + 2 * zero.size() < heard.size()) expected += zero;
  EXPECT_EQ(heard, expected + "listener: changed(total: 2)\n" + zero);
  EXPECT_EQ(contents(stopped.err), "");

  // The host killed, a listener's owner is told, and ovixctl says the service is gone.
  const Running orphan = startOvixctl(platform, dir.path(), "orphan",
                                      {"--json", "call", "demo.counter", "listen", "@listen"});
  ASSERT_FALSE(orphan.await(1).empty());
  ::kill(demo, SIGKILL);
  EXPECT_EQ(waitFor(demo, 10), 128 + SIGKILL);
  EXPECT_EQ(waitFor(orphan.pid, 10), 1);
  EXPECT_EQ(contents(orphan.err), "ovixctl: call demo.counter: the service is gone\n");
}

}  // namespace
}  // namespace e2e
