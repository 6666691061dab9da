/*
 * Tests encodeIntent by running it over an argv that begins "tarvik call s 1 intent", with the
 * cursor on "intent". The parcel is then read back as a service reads it: three optional strings,
 * the launch flags, the component, and two fixed int32s. Each case checks the fields that came out
 * and how many arguments were consumed, and the reader checks that the record used the parcel up
 * exactly.
 */
#include "commands/intent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

struct Field {
  bool present;
  std::string text;
};

// The record as a service reads it: seven fields, strings optional.
struct Record {
  // The fields are declared in the order encodeIntent writes them, and encode() reads them in that
  // same order.
  Field action, data, type;
  int32_t launchFlags;
  Field component;
  int32_t fixed6, fixed7;
};

Field readField(Parcel& parcel) {
  std::optional<String16> value;
  // A string written as the absent marker, int32 -1, comes back here as an empty optional, which
  // gives present false.
  EXPECT_EQ(parcel.readOptionalString16(&value), 0);
  return value ? Field{true, value->toUtf8()} : Field{false, ""};
}

struct Encoded {
  Record record;
  int cursor;
};

// Runs encodeIntent over "intent" followed by `args`.
Encoded encode(std::vector<std::string> args) {
  std::vector<std::string> words = {"tarvik", "call", "s", "1", "intent"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  const std::vector<std::string> original = words;
  RunState state;
  state.argc = static_cast<int>(argv.size());
  state.argv = argv.data();
  // Index 4 is "intent", where encodeIntent expects the cursor to be; it steps past that word
  // itself.
  state.cursor = 4;
  Parcel parcel;
  encodeIntent(parcel, state);
  EXPECT_EQ(words, original) << "the command line was changed";
  Record r;
  r.action = readField(parcel);
  r.data = readField(parcel);
  r.type = readField(parcel);
  r.launchFlags = parcel.readInt32();
  r.component = readField(parcel);
  r.fixed6 = parcel.readInt32();
  r.fixed7 = parcel.readInt32();
  // No bytes may be left after the seventh field, so any extra write by encodeIntent fails this
  // check.
  EXPECT_EQ(parcel.dataAvailable(), 0u);
  // Index 5 is the first argument after "intent", so a result of 0 means no argument was consumed.
  return {r, state.cursor - 5};  // arguments consumed after "intent"
}

TEST(EncodeIntent, WritesTheDefaultRecordForNoArguments) {
  Encoded e = encode({});
  EXPECT_FALSE(e.record.action.present);
  EXPECT_FALSE(e.record.data.present);
  EXPECT_FALSE(e.record.type.present);
  EXPECT_EQ(e.record.launchFlags, 0);
  EXPECT_FALSE(e.record.component.present);
  EXPECT_EQ(e.record.fixed6, 0);
  EXPECT_EQ(e.record.fixed7, -1);
  EXPECT_EQ(e.cursor, 0);
}

TEST(EncodeIntent, ReadsEveryKeyAndLetsALaterOneWin) {
  Encoded e = encode({"action=VIEW", "data=x", "type=text/plain", "launchFlags=12abc",
                      "component=a/b", "action=EDIT"});
  EXPECT_EQ(e.record.action.text, "EDIT");
  EXPECT_EQ(e.record.data.text, "x");
  EXPECT_EQ(e.record.type.text, "text/plain");
  // "12abc" gives 12 because the number stops at the first character that is not a digit.
  EXPECT_EQ(e.record.launchFlags, 12);
  EXPECT_EQ(e.record.component.text, "a/b");
  EXPECT_EQ(e.cursor, 6);
}

TEST(EncodeIntent, SplitsOnRunsOfEqualsSigns) {
  // The value is only the second token, so "=b" is dropped; a leading '=' or a doubled '='
  // separates tokens just as a single one does.
  EXPECT_EQ(encode({"action=a=b"}).record.action.text, "a");
  EXPECT_EQ(encode({"=action=a"}).record.action.text, "a");
  EXPECT_EQ(encode({"action==a"}).record.action.text, "a");
  EXPECT_FALSE(encode({"action="}).record.action.present);
  // A bare key with no value makes the field absent again, even after an earlier value was set.
  EXPECT_FALSE(encode({"action=x", "action"}).record.action.present);
}

TEST(EncodeIntent, TreatsLaunchFlagsAsAtoiAndAMissingValueAsZero) {
  EXPECT_EQ(encode({"launchFlags=0x10"}).record.launchFlags, 0);
  EXPECT_EQ(encode({"launchFlags=-3"}).record.launchFlags, -3);
  // 4294967295 does not fit in an int32 and comes out as -1 in the launch flags field.
  EXPECT_EQ(encode({"launchFlags=4294967295"}).record.launchFlags, -1);
  EXPECT_EQ(encode({"launchFlags=5", "launchFlags"}).record.launchFlags, 0);
  EXPECT_EQ(encode({"launchFlags="}).record.launchFlags, 0);
}

TEST(EncodeIntent, SkipsUnknownKeysAndKeywordsButStopsAtAnArgumentWithNoKey) {
  // "i32" and "5" are keys with no value that match no field, so they are skipped. The empty
  // argument has no key and ends the intent, so "action=late" is never read. Five arguments are
  // consumed.
  Encoded e = encode({"foo=1", "categories=a,b", "i32", "5", "data=d", "", "action=late"});
  EXPECT_EQ(e.record.data.text, "d");
  EXPECT_EQ(e.record.fixed6, 0);
  EXPECT_FALSE(e.record.action.present);
  EXPECT_EQ(e.cursor, 5);  // on the empty argument
  // "===" is made only of '=' and has no key, so the intent ends after one argument.
  EXPECT_EQ(encode({"action=a", "===", "x"}).cursor, 1);
}

}  // namespace
}  // namespace tarvik
