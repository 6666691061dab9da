// ovixctl against the real platform: each command's text and JSON (parsed), its command line and
// exit statuses, output that cannot be written, waits, and the monitor. (Time limits:
// ovixctl_limits_test.cpp.)
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <variant>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/service_manager.h>
#include <ovix/unicode.h>

#include "harness.h"

namespace e2e {
namespace {

// A JSON value of the kinds ovixctl prints, and an object of them.
using Value = std::variant<std::nullptr_t, int64_t, std::string, std::vector<std::string>>;
using Object = std::map<std::string, Value>;

// Reads one JSON object a line; a line that is not one fails the test.
class JsonLines {
 public:
  // Splits `text` at each '\n' and reads each line as one object; text after the last '\n' is
  // never read. A line that fails is still pushed with whatever was read before the failure, so
  // the test's count checks still see it.
  static std::vector<Object> parse(const std::string& text) {
    std::vector<Object> objects;
    // `at` is the start of the current line and `end` its '\n'. For "{}\n{\"a\":1}\n", the loop
    // reads "{}", then "{\"a\":1}", then stops because no newline follows.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      JsonLines line(text.substr(at, end - at));
      Object object;
      // The object must end the line: "{} x" fails because `at_` stops at the space, short of the
      // text's size.
      if (!line.object(&object) || line.at_ != line.text_.size()) {
        ADD_FAILURE() << "not a JSON object: " << line.text_;
      }
      objects.push_back(std::move(object));
    }
    return objects;
  }

 private:
  explicit JsonLines(std::string text) : text_(std::move(text)) {}
  // Consumes `c` only on a match. `++at_` is at least 1 after the increment, so the expression is
  // true exactly when the character matched.
  bool take(char c) { return at_ < text_.size() && text_[at_] == c && ++at_; }

  // Reads a quoted string into `out`, appending to it. Returns false without consuming anything
  // when no '"' comes first, which lets value() try the other kinds.
  bool string(std::string* out) {
    if (!take('"')) return false;
    for (; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] != '\\') {
        *out += text_[at_];
      } else if (text_.compare(at_ + 1, 1, "u") == 0) {
        const auto unit = static_cast<char16_t>(std::stoul(text_.substr(at_ + 2, 4), nullptr, 16));
        ovix::appendUtf8(*out, std::u16string(1, unit));
        // Skips 'u' and the four digits. The loop's ++at_ then steps past the last digit, six
        // characters in all.
        at_ += 5;
      } else {
        *out += text_[++at_];
      }
    }
    // Fails when the line ends before the closing quote.
    return take('"');
  }

  // Tries the kinds in a fixed order: string, null, an array of strings only, then a decimal
  // integer. An array holding anything but strings fails.
  bool value(Value* out) {
    std::string text;
    if (string(&text)) {
      *out = text;
    } else if (text_.compare(at_, 4, "null") == 0) {
      at_ += 4;
      *out = nullptr;
    } else if (take('[')) {
      std::vector<std::string> list;
      while (!take(']')) {
        // A comma is needed before every element but the first. emplace_back gives string() an
        // empty element to fill.
        if ((!list.empty() && !take(',')) || !string(&list.emplace_back())) return false;
      }
      *out = list;
    } else {
      // stoll reports in `length` how many characters it read. For "42}", that is 2, leaving `at_`
      // on the brace.
      size_t length = 0;
      *out = static_cast<int64_t>(std::stoll(text_.substr(at_), &length));
      at_ += length;
    }
    return true;
  }

  // Keys land in a std::map, so comparing two Objects ignores key order. A repeated key keeps its
  // last value.
  bool object(Object* out) {
    if (!take('{')) return false;
    while (!take('}')) {
      std::string key;
      // A comma is needed before every key but the first; the map is empty only before the first
      // pair.
      if ((!out->empty() && !take(',')) || !string(&key) || !take(':')) return false;
      // operator[] creates the entry before its value is read, so a failed value leaves the key in
      // the map.
      if (!value(&(*out)[key])) return false;
    }
    return true;
  }

  std::string text_;
  size_t at_ = 0;
};

// Whether `text` is `pattern`, where '#' stands for one digit and '%' for one or more.
bool matches(const std::string& text, const std::string& pattern) {
  // Checks the bounds, and casts to unsigned char so that bytes of UTF-8 text are valid input to
  // isdigit.
  const auto digitAt = [&](size_t at) {
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
  };
  size_t t = 0;
  // Trace of "% us" against "12 us": '%' takes '1', the while loop takes '2', then " us" matches
  // character by character.
  for (const char p : pattern) {
    if (p != '#' && p != '%') {
      if (t >= text.size() || text[t++] != p) return false;
    } else if (!digitAt(t++)) {
      return false;
    }
    while (p == '%' && digitAt(t)) ++t;
  }
  // Trailing text fails the match: "% us" does not match "12 us!".
  return t == text.size();
}

// Returns "-" for a uid that has no passwd entry.
std::string userName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : "-";
}

// The command line of `pid` as /proc has it, arguments joined by spaces.
std::string commandOf(pid_t pid) {
  // /proc separates arguments with NULs and ends them with one. Stripping the trailing NULs first
  // keeps a trailing space out: "a\0b\0" becomes "a b".
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Runs ovixctl with the platform's environment, so it reaches that platform's manager.
Result ovixctl(const Platform& platform, std::vector<std::string> args) {
  args.insert(args.begin(), binaryPath("ovixctl"));
  return run(args, platform.env());
}

// One platform for the tests that only read it: a host with three names, one of which fails its
// interface query.
class Ovixctl : public ::testing::Test {
 protected:
  // Every TEST_F of this fixture shares this platform and this stub host. Those tests must only
  // read the platform, or they would disturb each other's expected output.
  static void SetUpTestSuite() {
    platform_ = new Platform();
    host_ = platform_->startStub({"svc.b=x.IB", "svc.a=x.IA", "svc.q!"});
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  static Result ovixctl(const std::vector<std::string>& args) {
    return e2e::ovixctl(*platform_, args);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static Platform* platform_;
  // The stub host's pid, expected in the PID column and in JSON's "pid".
  static pid_t host_;
};
Platform* Ovixctl::platform_ = nullptr;
pid_t Ovixctl::host_ = 0;

TEST_F(Ovixctl, ShowsEveryServiceWithItsOwnerAsTextAndAsJson) {
  // The lengths of these strings also set the PID and UID column widths in row().
  const std::string pid = std::to_string(host_), uid = std::to_string(::geteuid());
  const std::string user = userName(::geteuid()), command = commandOf(host_);
  // A table shows 160 characters of a host's own words, then "…" (under an emulator, the command
  // line is the emulator's and runs past that); JSON has them all.
  const std::string shown = command.size() > 160 ? command.substr(0, 160) + "\u2026" : command;
  // Columns as wide as their widest cell, two spaces apart; the last one as it is.
  const auto cell = [](std::string text, size_t width) {
    // Pads the text to `width` but never cuts it. The widths given are the widest cell of each
    // column, so every cell fits.
    text.resize(std::max(width, text.size()), ' ');
    return text + "  ";
  };
  const auto row = [&](const std::string& name, const std::string& interface, const std::string& p,
                       const std::string& u, const std::string& n, const std::string& c) {
    // The minimums are the widest fixed cells: 5 for "svc.a", 9 for "INTERFACE", 3 for "PID" and
    // "UID", 4 for "USER". With a 6-digit pid, the PID column is 6 wide.
    return cell(name, 5) + cell(interface, 9) + cell(p, std::max<size_t>(3, pid.size())) +
           cell(u, std::max<size_t>(3, uid.size())) + cell(n, std::max<size_t>(4, user.size())) +
           c + "\n";
  };
  Result list = ovixctl({"list"});
  EXPECT_EQ(list.out, row("NAME", "INTERFACE", "PID", "UID", "USER", "COMMAND") +
                          row("svc.a", "x.IA", pid, uid, user, shown) +
                          row("svc.b", "x.IB", pid, uid, user, shown) +
                          row("svc.q", "-", pid, uid, user, shown));
  EXPECT_EQ(list.status, 0) << list.err;

  // The owner's fields, which every list and status object carries.
  const Object owner = {{"pid", int64_t{host_}},
                        {"uid", int64_t{::geteuid()}},
                        {"user", userName(::geteuid())},
                        {"command", command}};
  const auto with = [&](Object object) {
    // insert never replaces a key that `object` already has.
    object.insert(owner.begin(), owner.end());
    return object;
  };
  // JSON has one object per line, in name order, and a null interface for the name whose query
  // fails.
  list = ovixctl({"--json", "list"});
  EXPECT_EQ(JsonLines::parse(list.out),
            (std::vector<Object>{with({{"name", "svc.a"}, {"interface", "x.IA"}}),
                                 with({{"name", "svc.b"}, {"interface", "x.IB"}}),
                                 with({{"name", "svc.q"}, {"interface", nullptr}})}));

  const Result status = ovixctl({"status", "svc.b"});
  EXPECT_EQ(status.out, "name:        svc.b\ninterface:   x.IB\npid:         " + pid +
                            "\nuid:         " + uid + "\nuser:        " + user +
                            "\ncommand:     " + shown + "\nhost_names:  svc.a svc.b svc.q\n");
  // Unlike list, status also carries the host's names as an array.
  EXPECT_EQ(JsonLines::parse(ovixctl({"--json", "status", "svc.q"}).out),
            std::vector<Object>{
                with({{"name", "svc.q"},
                      {"interface", nullptr},
                      {"host_names", std::vector<std::string>{"svc.a", "svc.b", "svc.q"}}})});

  // '%' stands for the varying microsecond count of each reply.
  const std::string reply = "reply from svc.a (x.IA): % us\n";
  EXPECT_TRUE(
      matches(ovixctl({"ping", "--count", "3", "svc.a"}).out,
              reply + reply + reply + "3 queries to svc.a: min % us, median % us, max % us\n"));
  // With no --count, ping sends five queries, as the "count" field below shows.
  const auto pinged = JsonLines::parse(ovixctl({"--json", "ping", "svc.b"}).out);
  ASSERT_EQ(pinged.size(), 1u);
  EXPECT_EQ(pinged[0].at("count"), Value(int64_t{5}));
  // The statistics must be ordered min <= median <= max.
  EXPECT_LE(std::get<int64_t>(pinged[0].at("min_us")),
            std::get<int64_t>(pinged[0].at("median_us")));
  EXPECT_LE(std::get<int64_t>(pinged[0].at("median_us")),
            std::get<int64_t>(pinged[0].at("max_us")));
}

TEST_F(Ovixctl, CallsWithEveryArgumentKindAndPrintsTheReplyAsTarvikDoes) {
  // The stub echoes the request: the reply is what ovixctl sent.
  ovix::Parcel sent;
  // Builds the parcel that ovixctl should send; the stub echoes it back as the reply.
  ASSERT_EQ(sent.writeInterfaceToken(ovix::String16("x.IA")), ovix::kOk);
  // The seven words trace the arguments: i32 -1, u32 4294967295, i64 -2 as two words (low word
  // first), u64 max as two words, then i32 -2147483648. The code 4294967295 travels in the frame,
  // not in this parcel.
  for (uint32_t word : {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                        0xFFFFFFFFu, 0x80000000u}) {
    ASSERT_EQ(sent.writeUint32(word), ovix::kOk);
  }
  // The command line gives "hï" in UTF-8; it is sent as UTF-16.
  ASSERT_EQ(sent.writeString16(ovix::String16("h\xC3\xAF")), ovix::kOk);
  // The "null" argument is sent as a null binder.
  ASSERT_EQ(sent.writeStrongBinder(nullptr), ovix::kOk);
  // intent: action "V", no data or type, flags 3, no component; then 0 and -1.
  ASSERT_EQ(sent.writeString16(ovix::String16("V")), ovix::kOk);
  // The last word, 5, comes from the trailing "i32 5".
  for (int32_t word : {-1, -1, 3, -1, 0, -1, 5}) ASSERT_EQ(sent.writeInt32(word), ovix::kOk);
  // Among a call's arguments, what looks like an option is sent as it is.
  ASSERT_EQ(sent.writeString16(ovix::String16("--help")), ovix::kOk);
  std::string hex;
  // Each byte becomes two lower-case hex digits, high nibble first, to match the JSON "reply"
  // field.
  for (size_t i = 0; i < sent.dataSize(); ++i) {
    hex += "0123456789abcdef"[sent.data()[i] >> 4];
    hex += "0123456789abcdef"[sent.data()[i] & 15];
  }
  const Result call = ovixctl(
      {"--json",   "call",        "svc.a",         "4294967295", "i32",  "-1",
       "u32",      "4294967295",  "i64",           "-2",         "u64",  "18446744073709551615",
       "i32",      "-2147483648", "s16",           "h\xC3\xAF",  "null", "intent",
       "action=V", "data",        "launchFlags=3", "",           "i32",  "5",
       "s16",      "--help"});
  // "size" is the reply's byte count, which equals what was sent because the stub echoes it.
  const Object expected = {{"status", int64_t{0}},
                           {"status_name", "OK"},
                           {"size", static_cast<int64_t>(sent.dataSize())},
                           {"reply", hex}};
  EXPECT_EQ(JsonLines::parse(call.out), std::vector<Object>{expected});
  EXPECT_EQ(call.err, "");
  // The text form is the reply as tarvik prints it after "Result: ".
  const Result tarvik = platform_->tarvik({"call", "svc.a", "1", "i32", "7", "s16", "hi"});
  EXPECT_EQ("Result: " + ovixctl({"call", "svc.a", "1", "i32", "7", "s16", "hi"}).out, tarvik.out);
}

// Output that is lost fails the command, once; a closed pipe ends it as it ends any program.
TEST_F(Ovixctl, FailsWhenItsOutputCannotBeWritten) {
  // `output` runs in the child before ovixctl starts, so its dup2 calls redirect only ovixctl's
  // descriptors.
  const auto runInto = [](std::vector<std::string> args, const std::function<void()>& output) {
    args.insert(args.begin(), binaryPath("ovixctl"));
    return run(args, platform_->env(), 60, output);
  };
  // Every write to /dev/full fails with ENOSPC, which gives the strerror text expected below.
  const auto full = [] { ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO); };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"--json", "list"}, {"--json", "status", "svc.b"}}) {
    const Result result = runInto(args, full);
    EXPECT_EQ(result.err, "ovixctl: cannot write the output: No space left on device\n")
        << testing::PrintToString(args);
    EXPECT_EQ(result.status, 1) << testing::PrintToString(args);
  }
  // The pipe's read end is closed, so ovixctl's first write raises SIGPIPE.
  const Result piped = runInto({"list"}, [] {
    int unread[2];
    // Status 100 marks a pipe that could not be made.
    if (::pipe(unread) != 0) ::_exit(100);
    ::close(unread[0]);
    ::dup2(unread[1], STDOUT_FILENO);
    // An ignored signal stays ignored across exec, so the default action is restored. Without
    // this, ovixctl would see EPIPE instead of being killed by the signal.
    std::signal(SIGPIPE, SIG_DFL);
  });
  EXPECT_EQ(piped.err, "");
  // A death by signal is reported as 128 plus its number.
  EXPECT_EQ(piped.status, 128 + SIGPIPE);
}

// Trace of the name column: w.服务 takes 6 cells, the widest, so every name is padded to 6 cells
// plus the two-space gap. "w.é" is 3 cells and gets 5 spaces; "w.😀" is 4 cells and gets 4.
TEST(OvixctlColumns, LineUpByTheCellsATerminalShows) {
  Platform platform;
  // Two cells for a wide character, none for a combining mark.
  platform.startStub({"w.e\u0301=x", "w.\u670D\u52A1=x", "w.\U0001F600=x", "w.\uFF46=x"});
  const Result list = ovixctl(platform, {"list"});
  const std::vector<std::string> starts = {
      "NAME    INTERFACE  ",         "w.e\u0301     x          ", "w.\u670D\u52A1  x          ",
      "w.\U0001F600    x          ", "w.\uFF46    x          ",
  };
  size_t at = 0;
  for (const std::string& start : starts) {
    EXPECT_EQ(list.out.substr(at, start.size()), start);
    // Moves to the start of the next line.
    at = list.out.find('\n', at) + 1;
  }
  EXPECT_EQ(list.status, 0) << list.err;
}

// --user finds the user's own manager in the runtime folder, whatever OVIX_SERVICE_MANAGER says;
// --system the system's.
TEST(OvixctlManagers, UserAndSystemChooseTheManagerOverTheEnvironment) {
  // Lays out the runtime folder the way --user looks in it: ovix/servicemanager under
  // XDG_RUNTIME_DIR.
  TempDir runtime;
  ASSERT_EQ(::mkdir((runtime.path() + "/ovix").c_str(), 0700), 0);
  const std::string socket = runtime.path() + "/ovix/servicemanager";
  const pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", socket}, {}, true);
  // OVIX_SERVICE_MANAGER points nowhere, so a successful list proves that --user ignored it.
  const Result user = run({binaryPath("ovixctl"), "--user", "list"},
                          {{"XDG_RUNTIME_DIR", runtime.path()}, {"OVIX_SERVICE_MANAGER", "/none"}});
  // An empty list prints only the header, each column as wide as its heading.
  EXPECT_EQ(user.out, "NAME  INTERFACE  PID  UID  USER  COMMAND\n");
  EXPECT_EQ(user.status, 0) << user.err;
  // Where no manager answers, the line says how to start one, as fits the path.
  TempDir empty;
  const Result none = run({binaryPath("ovixctl"), "--user", "list"},
                          {{"XDG_RUNTIME_DIR", empty.path()}});
  EXPECT_EQ(none.err, "ovixctl: no service manager: " + empty.path() +
                          "/ovix/servicemanager: No such file or directory; start it with "
                          "'systemctl --user enable --now ovix-servicemanager.socket'\n");
  // Status 3 means that no manager could be reached.
  EXPECT_EQ(none.status, 3);
  // An empty XDG_RUNTIME_DIR counts as unset.
  const Result unset = run({binaryPath("ovixctl"), "--user", "list"}, {{"XDG_RUNTIME_DIR", ""}});
  EXPECT_EQ(unset.err,
            "ovixctl: --user: XDG_RUNTIME_DIR is not set to a folder, so your service manager "
            "cannot be found; log in afresh, or give --address\n");
  EXPECT_EQ(unset.status, 3);
  // Runs only where the system path does not exist, so that "No such file" holds. The variable
  // points at a live manager, so the error shows that --system ignored it.
  if (::access(ovix::kDefaultServiceManagerPath, F_OK) != 0) {
    const Result system =
        run({binaryPath("ovixctl"), "--system", "list"}, {{"OVIX_SERVICE_MANAGER", socket}});
    EXPECT_EQ(system.err,
              "ovixctl: no service manager: /run/ovix/servicemanager: No such file or directory; "
              "start it with 'systemctl enable --now ovix-servicemanager.socket', or run a "
              "private one with ovix-session\n");
    EXPECT_EQ(system.status, 3);
  }
  ::kill(manager, SIGTERM);
  // After SIGTERM, the manager must exit with status 0.
  EXPECT_EQ(waitFor(manager, 10), 0);
}

// The cases show the statuses: 0 for success, 1 for a failure at run time, 2 for misuse before
// anything is sent, 3 for no manager.
TEST_F(Ovixctl, SaysWhatWentWrongInOneLineWithAStatusScriptsCanRelyOn) {
  const std::string usage = ovixctl({"--help"}).out;
  // The end of the message about a bad service name, shared by the three name cases.
  const std::string rule =
      "1 to 255 characters, with no white space, control or invisible characters)\n";
  EXPECT_NE(usage.find("Usage: ovixctl [--system|--user|--address PATH] [--json] [--timeout "
                       "SECONDS] COMMAND"),
            std::string::npos);
  // For each case, stdout, stderr and the status are all compared exactly.
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"list", "--help"}, usage, "", 0},
      {{"--version"}, "ovixctl " OVIX_VERSION "\n", "", 0},
      {{}, "", "ovixctl: no command; see 'ovixctl --help'\n", 2},
      {{"--jsn", "list"}, "", "ovixctl: unknown option '--jsn'; see 'ovixctl --help'\n", 2},
      {{"lst"}, "", "ovixctl: unknown command 'lst'; see 'ovixctl --help'\n", 2},
      {{"--timeout", "-1", "list"}, "", "ovixctl: --timeout: not a number of seconds: '-1'\n", 2},
      {{"--timeout"}, "", "ovixctl: --timeout: a value is missing\n", 2},
      {{"--user", "list", "--system"},
       "",
       "ovixctl: --user and --system name two service managers; give one\n",
       2},
      {{"--address", "/x", "--user", "list"},
       "",
       "ovixctl: --address and --user name two service managers; give one\n",
       2},
      {{"--system=yes", "list"}, "", "ovixctl: --system: takes no value\n", 2},
      {{"status"}, "", "ovixctl: status: expected one NAME\n", 2},
      {{"call", "svc.a"}, "", "ovixctl: call: expected NAME CODE [ARG...]\n", 2},
      {{"call", "svc.a", "4294967296"},
       "",
       "ovixctl: call: the code is not a number from 0 to 4294967295: '4294967296'\n",
       2},
      {{"call", "svc.a", "1", "i32", "2147483648"},
       "",
       "ovixctl: call: i32: not an integer from -2147483648 to 2147483647: '2147483648'\n",
       2},
      {{"call", "svc.a", "1", "u32", "1x"},
       "",
       "ovixctl: call: u32: not an integer from 0 to 4294967295: '1x'\n",
       2},
      {{"call", "svc.a", "1", "s16"}, "", "ovixctl: call: s16: the value is missing\n", 2},
      {{"call", "svc.a", "1", "f32", "1"}, "", "ovixctl: call: unknown argument kind 'f32'\n", 2},
      {{"ping", "--count", "0", "svc.a"},
       "",
       "ovixctl: ping: --count takes a number from 1 to 1000000\n",
       2},
      {{"monitor", "x"}, "", "ovixctl: monitor: unexpected 'x'\n", 2},
      {{"list", "--count", "3"}, "", "ovixctl: list: unexpected '--count'\n", 2},
      {{"--bad\n\x1b[2Jline", "list"},
       "",
       "ovixctl: unknown option '--bad??[2Jline'; see 'ovixctl --help'\n",
       2},
      // Options may follow the command word, but a call's arguments are its own, whatever
      // they look like: "--help" is the text, and "--json" no option.
      {{"status", "--timeout", "x", "svc.a"},
       "",
       "ovixctl: --timeout: not a number of seconds: 'x'\n",
       2},
      {{"call", "svc.a", "1", "s16", "--help", "--json"},
       "",
       "ovixctl: call: unknown argument kind '--json'\n",
       2},
      // A name that can never be registered is never looked for, nor waited for.
      {{"wait", "svc.a", "a b"},
       "",
       "ovixctl: wait: not a service name: 'a b' (a name is " + rule,
       2},
      {{"ping", ""}, "", "ovixctl: ping: not a service name: '' (a name is " + rule, 2},
      {{"call", std::string(300, 'n'), "1"},
       "",
       "ovixctl: call: not a service name: '" + std::string(64, 'n') + "\u2026' (a name is " + rule,
       2},
      {{"status", "--", "--help"}, "", "ovixctl: --help is not registered\n", 1},
      {{"status", "nope"}, "", "ovixctl: nope is not registered\n", 1},
      {{"call", "nope", "1"}, "", "ovixctl: nope is not registered\n", 1},
      {{"ping", "svc.q"},
       "",
       "ovixctl: ping svc.q: the interface query failed with status -38 (INVALID_OPERATION)\n",
       1},
      {{"--address", platform_->folder() + "/none", "list"},
       "",
       "ovixctl: no service manager: " + platform_->folder() +
           "/none: No such file or directory; start one with 'ovix-servicemanager --socket " +
           platform_->folder() + "/none'\n",
       3},
  };
  // The test's name and the case's arguments label each mismatch.
  for (const auto& c : cases) {
    const Result result = ovixctl(c.args);
    EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(result.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args);
  }
}

// Each control or invisible character of the hostile name becomes one '?', whatever its byte
// count: ESC, BEL, the two-byte C1 control, the override, the space and the zero-width space.
TEST(OvixctlCalls, ReportAFailedTransactionAndShowWhatAServiceSaysSafely) {
  Platform platform;
  start({binaryPath("ovix-test-status-host")}, platform.env(), true);
  // An interface name is the service's own: escapes, a C1 control, a right-to-left override, a
  // space that could forge a column, a zero-width space.
  const std::string hostile =
      "I\x1b]0;x\a\xC2\x9B"
      "31m\xE2\x80\xAE x\xE2\x80\x8B";
  platform.startStub({"esc=" + hostile});
  const std::string text = "name:        esc\ninterface:   I?]0;x??31m??x?\n";
  EXPECT_EQ(ovixctl(platform, {"status", "esc"}).out.substr(0, text.size()), text);
  const auto shown = JsonLines::parse(ovixctl(platform, {"--json", "status", "esc"}).out);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].at("interface"), Value(hostile));
  const struct {
    const char* code;
    Value name;
    std::string err;
  } cases[] = {
      {"4294967222", "UNKNOWN_TRANSACTION", "-74 (UNKNOWN_TRANSACTION)"},
      {"999", nullptr, "999"},
  };
  for (const auto& c : cases) {
    const Result result = ovixctl(platform, {"--json", "call", "status.any", c.code});
    const auto objects = JsonLines::parse(result.out);
    ASSERT_EQ(objects.size(), 1u) << result.out;
    EXPECT_EQ(objects[0].at("status_name"), c.name);
    // Both failed calls still report a 4-byte reply.
    EXPECT_EQ(objects[0].at("size"), Value(int64_t{4}));
    EXPECT_EQ(result.err,
              "ovixctl: call status.any: the transaction failed with status " + c.err + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(OvixctlWatch, WaitsForNamesRegisteredLaterAndMonitorsThemAsTheyCome) {
  Platform platform;
  // Each starts once the manager holds its connections (the monitor's one, the wait's two: it
  // watches, and asks); then the stub comes and goes.
  const int before = settledDescriptorCount(platform.managerPid());
  // Waits until the manager holds `count` more descriptors than at the start, then until its count
  // stops changing, so that each command is known to be connected.
  const auto connected = [&](int count) {
    while (descriptorCount(platform.managerPid()) < before + count) ::usleep(1000);
    settledDescriptorCount(platform.managerPid());
  };
  auto monitoring = std::async(std::launch::async, [&] {
    return ovixctl(platform, {"--json", "monitor", "--count", "4"});
  });
  // The monitor's one connection.
  connected(1);
  auto waiting = std::async(std::launch::async, [&] {
    return ovixctl(platform, {"wait", "late.a", "late.b"});
  });
  // One for the monitor plus two for the wait, which both watches and asks.
  connected(3);
  // With neither name registered yet, the wait must still be running.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const pid_t host = platform.startStub({"late.b=x", "late.a=x"});
  const Result waited = waiting.get();
  EXPECT_EQ(waited.status, 0) << waited.err;
  // A name that is already registered ends a wait at once.
  EXPECT_EQ(ovixctl(platform, {"--timeout", "10", "wait", "late.a"}).status, 0);
  ::kill(host, SIGTERM);
  // Ending the host removes both names. Together with the two registrations, that makes the
  // monitor's four events, so the monitor ends.
  platform.waitForHost(host, 10);
  const Result monitored = monitoring.get();
  EXPECT_EQ(monitored.status, 0) << monitored.err;

  std::vector<std::string> seen;
  for (Object event : JsonLines::parse(monitored.out)) {
    // The time is UTC with milliseconds.
    EXPECT_TRUE(matches(std::get<std::string>(event.at("time")), "####-##-##T##:##:##.###Z"));
    EXPECT_EQ(event.at("pid"), Value(int64_t{host}));
    EXPECT_EQ(event.at("uid"), Value(int64_t{::geteuid()}));
    seen.push_back(std::get<std::string>(event.at("event")) + " " +
                   std::get<std::string>(event.at("name")));
  }
  // Names arrive in the order the stub gave them and leave in the reverse order.
  EXPECT_EQ(seen, (std::vector<std::string>{"registered late.b", "registered late.a",
                                            "removed late.a", "removed late.b"}));
}

TEST(OvixctlWatch, AMonitorThatFallsBehindIsToldItLostEventsAndNobodyElseNotices) {
  Platform platform;
  // The monitor's output goes into a pipe that is not read, so it stops reading its events.
  int pipe[2];
  // Nobody reads this pipe until the end, so the monitor blocks on its writes and leaves its
  // events unread at the manager.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const std::string errors = platform.folder() + "/monitor.err";
  const int before = settledDescriptorCount(platform.managerPid());
  // stderr goes to a file, to be checked once the monitor has exited.
  const pid_t monitor = start({binaryPath("ovixctl"), "monitor"}, platform.env(), false, 0, [&] {
    ::dup2(pipe[1], 1);
    ::dup2(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
  });
  ::close(pipe[1]);
  while (descriptorCount(platform.managerPid()) < before + 1) ::usleep(1000);
  settledDescriptorCount(platform.managerPid());
  std::vector<std::string> names;
  for (int i = 0; i < 6000; ++i) names.push_back("name." + std::to_string(i) + "=x");
  platform.startStub(names);
  // The last name's status answers, so the other clients were served while the monitor lagged.
  EXPECT_EQ(ovixctl(platform, {"status", "name.5999"}).status, 0);
  // Once its output is read, it prints what it had and says that it lost the rest.
  std::string printed;
  char buffer[65536];
  // Reads until end of file, which comes only when the monitor has exited.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  ::close(pipe[0]);
  EXPECT_EQ(waitFor(monitor, 10), 1);
  std::ifstream file(errors);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
            "ovixctl: monitor: events were lost: this monitor did not keep up\n");
  // More than 4096 events and fewer than all 6000 were printed: some were delivered and the rest
  // were lost.
  const auto lines = std::count(printed.begin(), printed.end(), '\n');
  EXPECT_GT(lines, 4096);
  EXPECT_LT(lines, 6000);
}

}  // namespace
}  // namespace e2e
