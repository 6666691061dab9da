// ovix-idl: reads interface definition files, and writes C++ for them, shows the description a
// service of one serves, or says what breaks from one version to the next.
//
//   ovix-idl [--cpp DIR] FILE...
//   ovix-idl --describe FILE [INTERFACE]
//   ovix-idl --compatible OLD NEW
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "compatibility.h"
#include "cpp_generator.h"
#include "definitions.h"

namespace {

constexpr const char* kProgram = "ovix-idl";
constexpr const char* kUsage =
    "Usage: ovix-idl [--cpp DIR] FILE...\n"
    "       ovix-idl --describe FILE [INTERFACE]\n"
    "       ovix-idl --compatible OLD NEW\n"
    "       ovix-idl --help | --version\n"
    "  Checks each interface definition FILE (NAME.ovi), and writes NAME.h and NAME.cpp for it.\n"
    "  --cpp DIR        write the C++ into DIR (without it, only check)\n"
    "  --describe       show FILE as one definition, each declaration once; with INTERFACE,\n"
    "                   the description a service of that interface serves\n"
    "  --compatible     name each change from OLD to NEW that breaks a client or a service\n"
    "                   built against OLD, one line each; exit 1 when there is one\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n";

// The largest definition file read: descriptions are bounded far below it.
constexpr size_t kMostFileBytes = 16 * 1024 * 1024;

bool readFile(const std::string& path, std::string* text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    return false;
  }
  text->clear();
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text->size() <= kMostFileBytes) {
    text->append(buffer, n);
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, path.c_str(), std::strerror(error));
    return false;
  }
  if (text->size() > kMostFileBytes) {
    std::fprintf(stderr, "%s: %s: larger than %zu bytes\n", kProgram, path.c_str(), kMostFileBytes);
    return false;
  }
  return true;
}

// Reads and checks `path`; false (with its diagnostics told) when it is not a sound definition.
bool load(const std::string& path, ovix::idl::Definitions* definitions) {
  std::string text;
  if (!readFile(path, &text)) return false;
  std::vector<ovix::idl::Diagnostic> diagnostics;
  *definitions = ovix::idl::parse(text, &diagnostics);
  for (const auto& diagnostic : diagnostics) {
    std::fprintf(stderr, "%s\n", ovix::idl::format(path, diagnostic).c_str());
  }
  return diagnostics.empty();
}

bool writeFile(const std::string& path, const std::string& text) {
  // Written aside and renamed over: a build never sees half a file.
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file) written = std::fclose(file) == 0 && written;
  if (written) written = std::rename(partial.c_str(), path.c_str()) == 0;
  if (!written) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    std::remove(partial.c_str());
  }
  return written;
}

std::string baseName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.size() > 4 && name.ends_with(".ovi")) name.resize(name.size() - 4);
  return name;
}

// Makes `directory` and the folders above it that are missing, as a build's output folder.
bool makeFolder(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (!error) return true;
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, directory.c_str(), error.message().c_str());
  return false;
}

// The definition file as the banner names it: its path as given when that is relative
// (ovix_add_interface gives one from the target's folder), else its name alone, so that the code
// is the same from any checkout.
std::string bannerName(const std::string& path) {
  return path.starts_with('/') ? path.substr(path.rfind('/') + 1) : path;
}

int generate(const std::string& directory, const std::vector<std::string>& files) {
  if (!directory.empty() && !makeFolder(directory)) return 1;
  int status = 0;
  for (const std::string& path : files) {
    ovix::idl::Definitions definitions;
    if (!load(path, &definitions)) {
      status = 1;
      continue;
    }
    std::vector<ovix::idl::Diagnostic> problems;
    const std::string base = baseName(path);
    const ovix::idl::GeneratedCpp code =
        ovix::idl::generateCpp(definitions, base, bannerName(path), &problems);
    for (const auto& problem : problems) {
      std::fprintf(stderr, "%s\n", ovix::idl::format(path, problem).c_str());
    }
    if (!problems.empty()) {
      status = 1;
    } else if (!directory.empty() && (!writeFile(directory + "/" + base + ".h", code.header) ||
                                      !writeFile(directory + "/" + base + ".cpp", code.source))) {
      status = 1;
    }
  }
  return status;
}

// Without `name`, the whole file, each declaration once; with it, what a service of the interface
// `name` serves.
int describe(const std::string& path, const std::string& name) {
  ovix::idl::Definitions definitions;
  if (!load(path, &definitions)) return 1;
  std::string text;
  if (name.empty()) {
    if (definitions.interfaces.empty()) {
      std::fprintf(stderr, "%s: %s: no interface to describe\n", kProgram, path.c_str());
      return 1;
    }
    text = ovix::idl::describeAll(definitions);
  } else {
    const ovix::idl::Interface* interface = definitions.interface(name);
    if (!interface) {
      std::fprintf(stderr, "%s: %s: no interface %s\n", kProgram, path.c_str(), name.c_str());
      return 1;
    }
    text = ovix::idl::describe(definitions, *interface);
  }
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int compare(const std::string& oldPath, const std::string& newPath) {
  ovix::idl::Definitions before, after;
  const bool read = load(oldPath, &before);
  if (!load(newPath, &after) || !read) return 2;
  const std::vector<std::string> breaks = ovix::idl::incompatibilities(before, after);
  for (const std::string& line : breaks) std::printf("%s\n", line.c_str());
  return breaks.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ovix::common::CommandLine args(kProgram, kUsage, {"--cpp"}, argc, argv);
  std::string directory;
  bool describing = false, comparing = false;
  std::vector<std::string> files;
  while (args.next()) {
    if (args.is("--cpp")) {
      directory = args.value();
    } else if (args.is("--describe")) {
      describing = true;
    } else if (args.is("--compatible")) {
      comparing = true;
    } else if (args.isOperand()) {
      files.push_back(args.arg());
    } else {
      return args.unknownOption();
    }
  }
  if (args.finished()) return *args.finished();
  if (describing + comparing + !directory.empty() > 1) {
    return args.fail("--cpp, --describe and --compatible do not go together");
  }
  if (files.empty()) return args.fail("no definition file");
  if (describing) {
    if (files.size() > 2) return args.fail("--describe takes one file, and an interface's name");
    return describe(files[0], files.size() == 2 ? files[1] : "");
  }
  if (comparing) {
    if (files.size() != 2) return args.fail("--compatible takes two files, OLD and NEW");
    return compare(files[0], files[1]);
  }
  return generate(directory, files);
}
