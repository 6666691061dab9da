// Interfaces as data, end to end: the code ovix-idl generates for every_type.ovi, in a real host
// and a real client, and ovixctl describing that host and calling it by method name.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ovix/service_manager.h>

#include "every_type.h"
#include "harness.h"
#include "store.h"

namespace e2e {
namespace {

using ovix::Parcel;
using ovix::sp;
using ovix::String16;
using namespace ovix::test;

// One Platform, one host and one binder serve the whole suite, so tests see state left by earlier
// ones. For example, the host's call count keeps growing, which is why tests compare calls()
// before and after rather than with fixed numbers.
class Interfaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new Platform();
    // Waits for readiness, so types.echo is registered before the lookup below.
    start({binaryPath("ovix-test-types-host")}, platform_->env(), true);
    // The binder is held behind a pointer so that it can be released in TearDownTestSuite while
    // the platform still exists.
    binder_ = new sp<ovix::IBinder>(
        ovix::ServiceManager::connect(platform_->socket())->lookupService(String16("types.echo")));
  }
  static void TearDownTestSuite() {
    // The binder goes before the platform that serves it.
    delete binder_;
    delete platform_;
  }
  // Taken by value so the program's path can be put in front.
  static Result ovixctl(std::vector<std::string> args) {
    args.insert(args.begin(), binaryPath("ovixctl"));
    return run(args, platform_->env());
  }
  static sp<ovix::IBinder> lookup(const char* name) {
    return ovix::ServiceManager::connect(platform_->socket())->lookupService(String16(name));
  }
  // An ovixctl command, and all it should print and its status.
  struct Run {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  static void expectAll(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
      const Result result = ovixctl(run.args);
      EXPECT_EQ(result.out, run.out) << testing::PrintToString(run.args);
      EXPECT_EQ(result.err, run.err) << testing::PrintToString(run.args);
      EXPECT_EQ(result.status, run.status) << testing::PrintToString(run.args);
    }
  }
  // The host counts the calls it serves. A failed query returns -1 and records a failure.
  static int32_t calls() {
    int32_t count = -1;
    EXPECT_EQ(IEveryTypeProxy(*binder_).calls(&count), ovix::kOk);
    return count;
  }

  static Platform* platform_;
  static sp<ovix::IBinder>* binder_;
};
Platform* Interfaces::platform_ = nullptr;
sp<ovix::IBinder>* Interfaces::binder_ = nullptr;

// Every type, edges included, goes through a real host and comes back as it went.
TEST_F(Interfaces, GeneratedCodeCarriesEveryTypeThroughAHostAndBack) {
  IEveryTypeProxy proxy(*binder_);
  // Negative zero, the smallest subnormal, infinity and a large negative value probe how f64 is
  // encoded.
  const double kDoubles[] = {0.0, -0.0, std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(), -1.5e300};
  for (const double d : kDoubles) {
    bool rb = false;
    int32_t ri = 0;
    uint32_t ru = 0;
    int64_t rl = 0;
    uint64_t rul = 0;
    // Starts at 1 so a result the host never wrote fails for every entry.
    double rd = 1;
    ASSERT_EQ(proxy.scalars(true, INT32_MIN, UINT32_MAX, INT64_MIN, UINT64_MAX, d, &rb, &ri, &ru,
                            &rl, &rul, &rd),
              ovix::kOk);
    EXPECT_EQ(std::make_tuple(rb, ri, ru, rl, rul),
              std::make_tuple(true, INT32_MIN, UINT32_MAX, INT64_MIN, UINT64_MAX));
    // -0.0 == 0.0 holds, so only the sign bit can tell the two zeros apart.
    EXPECT_EQ(std::signbit(rd), std::signbit(d));
    EXPECT_EQ(rd, d);
  }
  // The empty text, one ASCII letter, and a text with non-ASCII characters including a four-byte
  // UTF-8 sequence.
  const String16 kTexts[] = {String16(""), String16("a"), String16("Wörld \xF0\x9F\x98\x80")};
  for (const String16& text : kTexts) {
    // Three bytes per UTF-16 unit: the empty text sends an empty array, and "a" sends 3 bytes.
    const std::vector<uint8_t> bytes(text.size() * 3, 0xA5);
    String16 rs;
    // Preset to a value, so a null reply must visibly clear it.
    std::optional<String16> ros = String16("x");
    std::vector<uint8_t> rby;
    std::optional<std::vector<uint8_t>> roby;
    ASSERT_EQ(proxy.texts(text, std::nullopt, bytes, bytes, &rs, &ros, &rby, &roby), ovix::kOk);
    EXPECT_EQ(rs, text);
    EXPECT_FALSE(ros);
    EXPECT_EQ(rby, bytes);
    EXPECT_EQ(roby, bytes);
  }
  // The optional array absent, present but empty, and holding both an absent element and an empty
  // text.
  const std::vector<std::optional<std::vector<std::optional<String16>>>> kOptionalArrays = {
      std::nullopt, std::vector<std::optional<String16>>{},
      std::vector<std::optional<String16>>{String16("q"), std::nullopt, String16("")}};
  for (const auto& oa : kOptionalArrays) {
    const std::vector<std::vector<uint64_t>> nested = {{}, {UINT64_MAX, 0}, {}};
    // Preset with one element; sending an empty array must clear it.
    std::vector<int32_t> ra = {9};
    std::optional<std::vector<std::optional<String16>>> roa;
    std::vector<std::vector<uint64_t>> rnested;
    ASSERT_EQ(proxy.arrays({}, oa, nested, &ra, &roa, &rnested), ovix::kOk);
    EXPECT_TRUE(ra.empty());
    EXPECT_EQ(roa, oa);
    EXPECT_EQ(rnested, nested);
  }
  All given;  // the defaults, as a sender not told otherwise writes them
  EXPECT_EQ(std::make_tuple(given.flag, given.count, given.big),
            std::make_tuple(true, INT32_MIN, UINT64_MAX));
  All full = given;
  full.name = String16("n");
  full.inner = {{1}, {-1}};
  // The record goes once with the optional record absent and once present. rmaybe starts as given,
  // so both results must overwrite it.
  for (const std::optional<All>& maybe : {std::optional<All>(), std::optional<All>(full)}) {
    All rall;
    std::optional<All> rmaybe = given;
    ASSERT_EQ(proxy.records(full, maybe, &rall, &rmaybe), ovix::kOk);
    EXPECT_EQ(rall, full);
    EXPECT_EQ(rmaybe, maybe);
  }
  // A declared error is the transaction's status; a one-way call returns at once.
  EXPECT_EQ(proxy.fail(IEveryType::kRefused), IEveryType::kRefused);
  EXPECT_EQ(proxy.fail(0, ovix::Deadline::in(5000)), ovix::kOk);
  EXPECT_EQ(proxy.note(String16("n")), ovix::kOk);
  // A deadline that has passed sends nothing.
  const int32_t before = calls();
  // A deadline one unit ahead is spun out until it has passed; the call must then fail with
  // kTimedOut, and the unchanged count shows nothing reached the host.
  const ovix::Deadline passed = ovix::Deadline::in(1);
  while (!passed.passed()) continue;
  EXPECT_EQ(proxy.fail(0, passed), ovix::kTimedOut);
  EXPECT_EQ(calls(), before);
}

// A method named like a word of C++ is called under its C++ name, delete_, by the proxy, and under
// its own by ovixctl; a method the service was written without answers UNKNOWN_TRANSACTION; the
// interface names its errors for a client.
TEST_F(Interfaces, KeywordNamesMethodsAddedLaterAndDeclaredErrorsWorkEndToEnd) {
  IStoreProxy store(lookup("types.store"));
  // Preset, so a put of a new key must set it to nullopt.
  std::optional<String16> old = String16("as it was");
  ASSERT_EQ(store.put(String16("k"), String16("v1"), &old), ovix::kOk);
  EXPECT_EQ(old, std::nullopt);
  ASSERT_EQ(store.put(String16("k"), String16("v2"), &old), ovix::kOk);
  EXPECT_EQ(old, String16("v1"));
  std::vector<Entry> all;
  ASSERT_EQ(store.list(&all), ovix::kOk);
  // The field is new_ in C++ because new is a keyword; ovixctl prints it as "new" below.
  EXPECT_EQ(all, (std::vector<Entry>{{.key = String16("k"), .new_ = String16("v2")}}));
  int32_t count = -1;
  // The service does not implement count, so the call fails and count keeps its -1.
  EXPECT_EQ(store.count(&count), ovix::kUnknownTransaction);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(store.delete_(String16("k")), ovix::kOk);
  // A second delete of the same key returns the interface's declared error.
  const ovix::status_t missing = store.delete_(String16("k"));
  EXPECT_EQ(missing, IStore::kMissing);
  // Each interface names only its own errors: kOk, another interface's code and framework codes
  // all give null. Missing is code 1, as ovixctl reports below.
  const struct {
    const char* (*errorName)(ovix::status_t);
    ovix::status_t status;
    const char* name;
  } names[] = {
      {IStore::errorName, missing, "Missing"},
      {IStore::errorName, ovix::kOk, "null"},
      {IStore::errorName, IEveryType::kRefused, "null"},
      {IEveryType::errorName, 7, "Refused"},
      {IEveryType::errorName, ovix::kUnknownTransaction, "null"},
  };
  for (const auto& c : names) {
    const char* name = c.errorName(c.status);
    // Null is compared as the text "null".
    EXPECT_STREQ(name ? name : "null", c.name) << c.status;
  }

  // list shows only "a" because "k" was deleted above. With --json the declared error goes in
  // "error" and "status_name" is null, since 1 is no framework status; the failure is also printed
  // on standard error, with exit status 1.
  expectAll({
      {{"call", "types.store", "put", "a", "x"}, "old: null\n", "", 0},
      {{"call", "types.store", "list"}, "all: [{\"key\":\"a\",\"new\":\"x\"}]\n", "", 0},
      {{"call", "types.store", "delete", "a"}, "", "", 0},
      {{"call", "types.store", "delete", "a"},
       "",
       "ovixctl: call types.store: the transaction failed with status 1 (Missing)\n",
       1},
      {{"--json", "call", "types.store", "delete", "a"},
       R"({"status":1,"status_name":null,"error":"Missing","results":{}})"
       "\n",
       "ovixctl: call types.store: the transaction failed with status 1 (Missing)\n",
       1},
      {{"call", "types.store", "count"},
       "",
       "ovixctl: call types.store: the transaction failed with status -74 (UNKNOWN_TRANSACTION)\n",
       1},
  });
  // describe lists delete under its own name at code 2.
  EXPECT_NE(ovixctl({"describe", "types.store"}).out.find("    2: delete(key: s16)\n"),
            std::string::npos);
}

// A request that does not read whole and exactly is BAD_VALUE, and the method is not called.
TEST_F(Interfaces, AStubCallsNothingForARequestThatDoesNotReadExactly) {
  // Builds a request from 32-bit words, after the interface token unless token is false.
  const auto request = [](std::initializer_list<int32_t> words, bool token = true) {
    Parcel parcel;
    if (token) {
      EXPECT_EQ(parcel.writeInterfaceToken(String16(IEveryType::kInterfaceName)), 0);
    }
    for (const int32_t word : words) EXPECT_EQ(parcel.writeInt32(word), ovix::kOk);
    return parcel;
  };
  // Codes follow the interface: 5 is fail, which takes one i32, so a second word is one too many.
  // Code 1 is scalars, which needs more than three words. Code 3 is arrays, whose declared length
  // of 1000000 cannot fit in a one-word request. Code 7 (calls) without a token is BAD_TYPE rather
  // than BAD_VALUE.
  const struct {
    const char* what;
    uint32_t code;
    Parcel data;
    ovix::status_t status;
  } cases[] = {
      {"a word past the parameters", 5, request({0, 0}), ovix::kBadValue},
      {"a parameter cut short", 1, request({1, 2, 3}), ovix::kBadValue},
      {"a bool that is 2", 1, request({2, 0, 0, 0, 0, 0, 0, 0, 0}), ovix::kBadValue},
      {"no text where one must be", 2, request({-1, -1, 0, -1}), ovix::kBadValue},
      {"a record marked neither present nor absent", 4, request({1, 0, 0, 0, -1, 0, 2}),
       ovix::kBadValue},
      {"an array longer than the request", 3, request({1000000}), ovix::kBadValue},
      {"no interface token", 7, request({}, false), ovix::kBadType},
      {"a code of no method", 99, request({}), ovix::kUnknownTransaction},
  };
  // An unchanged count after the loop shows that no case reached a method.
  const int32_t before = calls();
  for (const auto& c : cases) {
    Parcel reply;
    EXPECT_EQ((*binder_)->sendTransaction(c.code, c.data, &reply), c.status) << c.what;
  }
  EXPECT_EQ(calls(), before);
  // The description served is the generated one, with its fingerprint.
  Parcel empty, reply;
  // The reply is the description as a byte array followed by a 64-bit fingerprint, read in that
  // order.
  ASSERT_EQ((*binder_)->sendTransaction(ovix::kDescriptionQueryCode, empty, &reply), ovix::kOk);
  ovix::ParcelReader in(reply);
  std::vector<uint8_t> text;
  uint64_t fingerprint = 0;
  ASSERT_EQ(in.readByteArray(&text), ovix::kOk);
  ASSERT_EQ(in.readUint64(&fingerprint), ovix::kOk);
  EXPECT_EQ(std::string(text.begin(), text.end()), IEveryType::kDescription);
  EXPECT_EQ(fingerprint, IEveryType::kFingerprint);
}

TEST_F(Interfaces, OvixctlDescribesAServiceAsADefinitionFileAndAsJson) {
  // Sixteen hex digits plus the terminator; %016llx pads with zeros, as ovixctl prints.
  char fingerprint[17];
  std::snprintf(fingerprint, sizeof fingerprint, "%016llx",
                static_cast<unsigned long long>(IEveryType::kFingerprint));
  Result text = ovixctl({"describe", "types.echo"});
  EXPECT_EQ(text.out, std::string("types.echo: ovix.test.IEveryType (fingerprint ") + fingerprint +
                          ")\n" + IEveryType::kDescription);
  EXPECT_EQ(text.status, 0) << text.err;
  const Result json = ovixctl({"describe", "types.echo", "--json"});
  const auto described = nlohmann::json::parse(json.out);
  EXPECT_EQ(described["fingerprint"], fingerprint);
  // Methods appear in declaration order, so the indexes follow every_type.ovi.
  EXPECT_EQ(described["methods"][4]["name"], "fail");
  EXPECT_EQ(described["methods"][4]["doc"],
            "Fails with the status it is given, or succeeds for 0.");
  EXPECT_EQ(described["methods"][5]["oneway"], true);
  EXPECT_EQ(described["methods"][2]["params"][1],
            nlohmann::json({{"name", "oa"}, {"type", "[s16?]?"}}));
  EXPECT_EQ(described["errors"], nlohmann::json::parse(R"([{"name":"Refused","code":7}])"));
  EXPECT_EQ(described["records"][1]["name"], "ovix.test.Inner");
  // A service without a description is a failure, with status 1.
  const Result none = ovixctl({"describe", "types.undescribed"});
  EXPECT_EQ(std::make_tuple(none.out, none.err, none.status),
            std::make_tuple("", "ovixctl: types.undescribed serves no description\n", 1));
  // What a service serves, against a file: what breaks is named, one line each.
  TempDir dir;
  const std::string older = dir.path() + "/older.ovi";
  // This file declares fail with an i64 parameter where the service has i32, and has a method gone
  // at code 8 that the service lacks. IUnrelated is ignored. Only the breaking differences are
  // printed, with status 1.
  std::ofstream(older) << "interface ovix.test.IEveryType {\n  5: fail(status: i64)\n  8: gone()\n"
                          "  error Refused = 7\n}\n"
                          "interface ovix.test.IUnrelated {\n  1: f()\n}\n";
  const Result against = ovixctl({"describe", "types.echo", "--against", older});
  EXPECT_EQ(against.out,
            "ovix.test.IEveryType.fail: the parameter status changes from i64 to i32\n"
            "ovix.test.IEveryType.gone: the method is removed\n");
  EXPECT_EQ(against.status, 1);
  // A file without the service's interface says so; one with faults names each.
  const std::string other = dir.path() + "/other.ovi";
  // Positions are line:column. In "  1: f(x: a.Nope)" column 8 is the parameter x, and in "  1:
  // g()" column 3 is the repeated code 1. A file that cannot be used gives status 2.
  std::ofstream(other) << "interface ovix.test.IUnrelated {\n  1: f(x: a.Nope)\n  1: g()\n}\n";
  // A file without the served interface gives status 1, not 2.
  std::ofstream(older + "x") << "interface ovix.test.IUnrelated {\n  1: f()\n}\n";
  const Result missing = ovixctl({"describe", "types.echo", "--against", older + "x"});
  EXPECT_EQ(std::make_tuple(missing.out, missing.err, missing.status),
            std::make_tuple("",
                            "ovixctl: describe types.echo: " + older +
                                "x has no interface ovix.test.IEveryType\n",
                            1));
  const Result faulty = ovixctl({"describe", "types.echo", "--against", other});
  EXPECT_EQ(faulty.err, "ovixctl: --against: " + other + ":2:8: error: unknown type a.Nope\n" +
                            "ovixctl: --against: " + other +
                            ":3:3: error: code 1 is f's already\n");
  EXPECT_EQ(faulty.status, 2);
  // A file stands in for a description a service does not serve.
  const std::string file = std::string(OVIX_SOURCE_DIR) + "/tests/every_type.ovi";
  // The values follow scalars's parameters in order: b, i, u, l, ul and d.
  const Result byFile = ovixctl({"call", "--interface", file, "types.undescribed", "scalars",
                                 "true", "-1", "2", "-3", "4", "0.5"});
  EXPECT_EQ(byFile.out, "rb: true\nri: -1\nru: 2\nrl: -3\nrul: 4\nrd: 0.5\n");
  // A reply that does not read as the file says is a failure that shows what came.
  const std::string fewer = dir.path() + "/fewer.ovi";
  // This declares scalars as returning rb alone. The reply carries all six results, so decoding
  // stops with bytes left over and the whole reply is shown in hex.
  std::ofstream(fewer) << "interface ovix.test.IEveryType {\n"
                          "  1: scalars(b: bool, i: i32, u: u32, l: i64, ul: u64, d: f64) -> "
                          "(rb: bool)\n}\n";
  const Result undecoded = ovixctl(
      {"call", "--interface", fewer, "types.echo", "scalars", "true", "1", "2", "3", "4", "0"});
  // Little-endian: the bool and two 32-bit values take 4 bytes each, and the i64, u64 and f64 take
  // 8 each, 36 bytes or 72 hex digits in all.
  EXPECT_EQ(undecoded.err,
            "ovixctl: call types.echo: the reply does not read as scalars's results: "
            "01000000010000000200000003000000000000000400000000000000"
            "0000000000000000\n");
  EXPECT_EQ(undecoded.status, 1);
  // Nor may a small reply cost without bound: names are repeated for every item, and a service
  // chooses them.
  const std::string longNames = dir.path() + "/long.ovi";
  // The record's single field has a 60000-character name. Shown for each of 1000 items, that is
  // 60000000 bytes, about 57 MiB, above the 32 MiB limit.
  std::ofstream(longNames) << "interface ovix.test.IEveryType {\n"
                              "  3: arrays(a: [i32], oa: [s16?]?, nested: [[u64]]) -> "
                              "(ra: [a.R], roa: [s16?]?, rnested: [[u64]])\n}\n"
                              "record a.R {\n  "
                           << std::string(60000, 'n') << ": i32\n}\n";
  // Builds "[0,0,...,0]" with 1000 zeros.
  std::string thousand = "[0";
  for (int i = 1; i < 1000; ++i) thousand += ",0";
  const Result costly = ovixctl(
      {"call", "--interface", longNames, "types.echo", "arrays", thousand + "]", "null", "[]"});
  EXPECT_EQ(costly.err,
            "ovixctl: call types.echo: the reply's values would take more than 32 MiB to show\n");
  EXPECT_EQ(costly.status, 1);
}

// Values by type, from words or JSON; a wrong one is misuse, named, and nothing is sent.
TEST_F(Interfaces, OvixctlCallsByNameWithCheckedValuesAndDecodesTheReply) {
  // 64-bit integers come out as JSON strings, while 32-bit ones and doubles stay numbers. Fields
  // left out of --args take their record defaults: flag true, count INT32_MIN, big UINT64_MAX.
  expectAll({
      {{"call", "types.echo", "texts", "Wörld", "null", "00ff", "null"},
       "rs: Wörld\nros: null\nrby: 00ff\nroby: null\n",
       "",
       0},
      {{"call", "types.echo", "arrays", "[]", "[\"a\",null]", "[[18446744073709551615]]"},
       "ra: []\nroa: [\"a\",null]\nrnested: [[\"18446744073709551615\"]]\n",
       "",
       0},
      {{"--json", "call", "types.echo", "records", "--args",
        R"({"all":{"inner":[{"x":5}]},"maybe":null})"},
       R"({"status":0,"status_name":"OK","error":null,"results":{"rall":{"flag":true,)"
       R"("count":-2147483648,"big":"18446744073709551615","name":null,"inner":[{"x":5}]},)"
       R"("rmaybe":null}})"
       "\n",
       "",
       0},
      {{"--json", "call", "types.echo", "scalars", "--args",
        R"({"b":false,"i":1,"u":2,"l":"-9223372036854775808","ul":5,"d":-2})"},
       R"({"status":0,"status_name":"OK","error":null,"results":{"rb":false,"ri":1,"ru":2,)"
       R"("rl":"-9223372036854775808","rul":"5","rd":-2.0}})"
       "\n",
       "",
       0},
      // After "--" nothing is an option, and "--" itself is no value.
      {{"call", "types.echo", "texts", "--", "--json", "-", "00", "null"},
       "rs: --json\nros: -\nrby: 00\nroby: null\n",
       "",
       0},
      {{"call", "types.echo", "fail", "7"},
       "",
       "ovixctl: call types.echo: the transaction failed with status 7 (Refused)\n",
       1},
      {{"--json", "call", "types.echo", "fail", "-22"},
       R"({"status":-22,"status_name":"BAD_VALUE","error":null,"results":{}})"
       "\n",
       "ovixctl: call types.echo: the transaction failed with status -22 (BAD_VALUE)\n",
       1},
  });
  // Each is misuse, exit status 2, named after its parameter path. Text longer than 64 characters
  // is cut, with an ellipsis added.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } misuse[] = {
      {{"fail", "seven"}, "status: not i32 (an integer from -2147483648 to 2147483647): 'seven'"},
      {{"fail", "2147483648"},
       "status: not i32 (an integer from -2147483648 to 2147483647): '2147483648'"},
      {{"fail"}, "fail takes 1 value (status: i32), not 0"},
      {{"texts", "a", "b", "0g", "null"}, "by: not bytes (hex digits, two a byte): '0g'"},
      {{"texts", "a", "b", "00", "0g"}, "oby: not bytes?: '0g'"},
      {{"scalars", "yes", "1", "2", "3", "4", "0.5"}, "b: not bool (true or false): 'yes'"},
      {{"scalars", "true", "1", "2", "3", "-4", "0.5"},
       "ul: not u64 (an integer from 0 to 18446744073709551615): '-4'"},
      {{"scalars", "true", "1", "2", "3", "4", "half"}, "d: not f64 (a number): 'half'"},
      {{"arrays", "[1]", "[5]", "[]"}, "oa[0]: not s16?: 5"},
      {{"arrays", "[1]", "[]", "{}"}, "nested: not [[u64]]: '{}'"},
      {{"arrays", "[1]", "[]", std::string(100000, '[')},
       "nested: not [[u64]]: '" + std::string(64, '[') + "\u2026'"},
      {{"records", "--args", R"({"all":{"inner":[{}]}})"},
       "all.inner[0].x: missing, and it has no default"},
      {{"records", "--args", R"({"all":{"colour":1}})"},
       "all: ovix.test.All has no field 'colour'"},
      {{"scalars", "--args", "[1]"}, "--args: not a JSON object"},
      {{"calls", "--args", R"({"n":1})"}, "calls has no parameter 'n' ()"},
      {{"launch"}, "ovix.test.IEveryType has no method 'launch'"},
  };
  const int32_t before = calls();
  for (const auto& c : misuse) {
    std::vector<std::string> args = {"call", "types.echo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = ovixctl(args);
    EXPECT_EQ(result.err, "ovixctl: call: " + c.err + "\n") << testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(c.args);
  }
  // An unchanged count shows that none of the misuse cases sent a call.
  EXPECT_EQ(calls(), before);
}

// A file's description is the whole file, each declaration once, which reads back as it is; one
// interface's is what its service serves. Generated code goes into a folder made for it.
TEST(OvixIdl, DescribesAFileWholeOrAsItsServiceDoesAndMakesTheFolderItWritesInto) {
  const std::string idl = binaryPath("ovix-idl");
  const std::string demo = std::string(OVIX_SOURCE_DIR) + "/ovix/demo/demo.ovi";
  const std::string types = std::string(OVIX_SOURCE_DIR) + "/tests/every_type.ovi";
  TempDir dir;
  const Result whole = run({idl, "--describe", demo});
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (const char* name : {"ICounter", "ICounterListener", "ICounterSession", "IGreeter"}) {
    const std::string declaration = std::string("interface ovix.demo.") + name + " {";
    // Searching again from just past the first match proves the declaration appears only once.
    const size_t first = whole.out.find(declaration);
    EXPECT_NE(first, std::string::npos) << name;
    EXPECT_EQ(whole.out.find(declaration, first + 1), std::string::npos) << name;
  }
  // The whole-file description, written out and described again, must come back unchanged.
  const std::string again = dir.path() + "/again.ovi";
  std::ofstream(again) << whole.out;
  EXPECT_EQ(run({idl, "--describe", again}).out, whole.out);
  const Result one = run({idl, "--describe", types, "ovix.test.IEveryType"});
  EXPECT_EQ(one.out, IEveryType::kDescription);
  const Result none = run({idl, "--describe", types, "ovix.test.INone"});
  EXPECT_EQ(std::make_tuple(none.out, none.err, none.status),
            std::make_tuple("", "ovix-idl: " + types + ": no interface ovix.test.INone\n", 1));

  // Neither a nor b exists yet; --cpp must create both.
  const std::string nested = dir.path() + "/a/b";
  EXPECT_EQ(run({idl, "--cpp", nested, types}).status, 0);
  EXPECT_TRUE(std::ifstream(nested + "/every_type.h").good());

  // --compatible: 1 says one thing, that a change breaks; a file it cannot use is 2.
  const std::string broken = dir.path() + "/broken.ovi";
  std::ofstream(broken) << "interface ovix.test.IEveryType {\n  1: f(x: a.Nope)\n}\n";
  const std::string fewer = dir.path() + "/fewer.ovi";
  std::ofstream(fewer) << "interface ovix.test.IEveryType {\n  7: calls() -> (count: i32)\n}\n";
  // Arguments run older file first, then newer: adding methods is compatible (0), removing them
  // breaks (1), and a file that cannot be parsed or read is 2. Checking a broken file alone fails
  // with 1.
  const struct {
    std::vector<std::string> args;
    int status;
  } statuses[] = {
      {{"--compatible", fewer, types}, 0},
      {{"--compatible", types, fewer}, 1},
      {{"--compatible", types, broken}, 2},
      {{"--compatible", dir.path() + "/absent.ovi", types}, 2},
      {{broken}, 1},
  };
  for (const auto& c : statuses) {
    std::vector<std::string> argv = {idl};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv).status, c.status) << testing::PrintToString(c.args);
  }
}

std::string contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Two checkouts of a tree, in folders of different depths, each built by ovix_add_interface, make
// the same code to the byte: the banner names each definition by its path in the tree. None of
// its lines is wider than 100 columns.
TEST(OvixIdl, WritesTheSameCodeFromAnyCheckout) {
  namespace fs = std::filesystem;
  const std::string source = OVIX_SOURCE_DIR;
  const std::vector<std::string> files = {"examples/adder-service/adder.ovi", "ovix/demo/demo.ovi",
                                          "tests/every_type.ovi", "tests/object_types.ovi",
                                          "tests/store.ovi"};
  // A minimal CMake project: it includes the module, points it at this ovix-idl through a global
  // property, and makes an object library excluded from the default build. The made target below
  // depends on every header, so building the default target generates all the code.
  std::string lists =
      "cmake_minimum_required(VERSION 3.25)\nproject(checkout LANGUAGES NONE)\n"
      "include(cmake/OvixInterface.cmake)\n"
      "set_property(GLOBAL PROPERTY OVIX_IDL_COMMAND " +
      binaryPath("ovix-idl") + ")\nadd_library(code OBJECT EXCLUDE_FROM_ALL)\n";
  std::string headers;
  for (const std::string& file : files) {
    lists += "ovix_add_interface(code " + file + ")\n";
    headers += " ${CMAKE_BINARY_DIR}/ovix_interfaces/code/" + fs::path(file).stem().string() + ".h";
  }
  lists += "add_custom_target(made ALL DEPENDS" + headers + ")\n";
  TempDir dir;
  std::map<std::string, std::string> made[2];
  // The two roots differ in depth, so any absolute or depth-dependent path in the banner would
  // make the outputs differ.
  const std::string roots[2] = {dir.path() + "/one", dir.path() + "/two/deeper"};
  for (int i = 0; i < 2; ++i) {
    for (const std::string& file : files) {
      fs::create_directories(fs::path(roots[i] + "/" + file).parent_path());
      fs::copy_file(source + "/" + file, roots[i] + "/" + file);
    }
    fs::create_directories(roots[i] + "/cmake");
    fs::copy_file(source + "/cmake/OvixInterface.cmake", roots[i] + "/cmake/OvixInterface.cmake");
    std::ofstream(roots[i] + "/CMakeLists.txt") << lists;
    const std::string build = roots[i] + "/build";
    ASSERT_EQ(run({OVIX_CMAKE, "-S", roots[i], "-B", build}).status, 0);
    const Result built = run({OVIX_CMAKE, "--build", build});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    for (const auto& entry : fs::directory_iterator(build + "/ovix_interfaces/code")) {
      made[i][entry.path().filename()] = contents(entry.path());
    }
  }
  // Each definition yields a header and a source file, so five files make ten.
  ASSERT_EQ(made[0].size(), 2 * files.size());
  EXPECT_EQ(made[0], made[1]);
  EXPECT_TRUE(made[0]["demo.cpp"].starts_with("// Generated by ovix-idl from ovix/demo/demo.ovi."));
  for (const auto& [name, text] : made[0]) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
  }
  // Given by an absolute path, the file is named alone.
  const std::string absolute = roots[0] + "/tests/store.ovi";
  // dir.path() holds no CMake tree, so the file's path is given whole.
  ASSERT_EQ(run({binaryPath("ovix-idl"), "--cpp", dir.path(), absolute}).status, 0);
  EXPECT_TRUE(
      contents(dir.path() + "/store.h").starts_with("// Generated by ovix-idl from store.ovi."));
}

}  // namespace
}  // namespace e2e
