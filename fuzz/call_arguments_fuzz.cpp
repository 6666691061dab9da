// The tool's call arguments and intents: NUL-separated words from the input, as a command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/call_arguments.h"
#include "commands/number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"tarvik", "call", "s", "1"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::vector<std::string> original = words;

  tarvik::RunState state;
  state.argc = static_cast<int>(words.size());
  state.argv = argv.data();
  state.cursor = 4;
  tarvik::Parcel request;
  const bool ok = tarvik::encodeCallArguments(request, state);
  if (ok != (state.exitStatus == 0) || ok == state.showUsage) __builtin_trap();
  if (state.cursor < 4 || state.cursor > state.argc) __builtin_trap();
  if (words != original) __builtin_trap();  // the command line is never changed
  // Any value will do: what is checked is that no input makes it misbehave under the sanitizers.
  for (const std::string& w : words) tarvik::parseNumber32(w.c_str());
  return 0;
}
