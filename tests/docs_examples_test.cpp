// docs/interfaces.md as a reader meets it: a code block that it says is a file of the tree is that
// file, and the commands of its transcripts, run in order in one session with the demo services
// (and the adder of examples/, built here), print what the page shows. A line "..." stands for
// output the page leaves out.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

std::string contents(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Block {
  std::string file;  // from a line "<!-- file: PATH -->" before it
  std::string text;
};

std::vector<Block> codeBlocks(const std::string& page) {
  std::vector<Block> blocks;
  std::istringstream lines(page);
  std::string line, file;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().text += line + "\n";
    } else if (line.starts_with("```")) {
      blocks.push_back({std::exchange(file, ""), ""});
      inside = true;
    } else if (line.starts_with("<!-- file: ") && line.ends_with(" -->")) {
      file = line.substr(11, line.size() - 15);
    }
  }
  return blocks;
}

struct Step {
  std::string command;  // with its continuation lines
  std::string shown;
};

bool matches(const std::string& shown, const std::string& out) {
  const size_t gap = shown.find("...\n");
  if (gap == std::string::npos) return out == shown;
  const std::string after = shown.substr(gap + 4);
  return out.size() >= gap + after.size() && out.starts_with(shown.substr(0, gap)) &&
         out.ends_with(after);
}

TEST(InterfacesPage, ShowsTheTreesFilesAndCommandsThatPrintWhatItShows) {
  const std::vector<Block> blocks = codeBlocks(contents(OVIX_SOURCE_DIR "/docs/interfaces.md"));
  std::vector<Step> steps;
  size_t files = 0;
  for (const Block& block : blocks) {
    if (!block.file.empty()) {
      ++files;
      EXPECT_EQ(block.text, contents(OVIX_SOURCE_DIR "/" + block.file)) << block.file;
    }
    if (!block.text.starts_with("$ ")) continue;
    std::istringstream lines(block.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("$ ")) {
        steps.push_back({line.substr(2), ""});
      } else if (line.starts_with("> ")) {
        steps.back().command += "\n" + line.substr(2);
      } else {
        steps.back().shown += line + "\n";
      }
    }
  }
  ASSERT_GE(files, 4u);
  ASSERT_GE(steps.size(), 10u);

  // One shell for all of them, as a reader's; a record separator line before each command's
  // output tells whose it is.
  std::string script = "cd '" OVIX_SOURCE_DIR "' || exit 99\nexec 2>&1\n";
  for (const Step& step : steps) script += "printf '\\036\\n'\n" + step.command + "\n";
  const char* path = std::getenv("PATH");
  const Result result = run({binaryPath("ovix-session"), "--demo", "--", "sh", "-c", script},
                            {{"PATH", std::string(OVIX_BIN_DIR ":") + (path ? path : "/usr/bin:/bin")}});
  EXPECT_EQ(result.err, "");
  std::vector<std::string> outputs;
  for (size_t at = result.out.find("\036\n"); at != std::string::npos;) {
    const size_t next = result.out.find("\036\n", at + 2);
    outputs.push_back(result.out.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    at = next;
  }
  ASSERT_EQ(outputs.size(), steps.size()) << result.out;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(matches(steps[i].shown, outputs[i]))
        << "$ " << steps[i].command << "\nshows:\n" << steps[i].shown << "prints:\n" << outputs[i];
  }
}

}  // namespace
}  // namespace e2e
