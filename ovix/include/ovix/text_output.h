// Text streams on the standard descriptors.
//
// `aout` writes to descriptor 1 through a buffer that is flushed when it fills, on flush(), and
// when the process exits normally. `aerr` writes to descriptor 2 at once. Every buffered stream
// flushes the same way, and also when it is destroyed. A write that fails (a closed or full
// descriptor) drops its bytes and is remembered, for a program that must say its output was lost:
// a stream never ends the process, except through SIGPIPE where the process has not ignored it.
// Both streams are safe to use from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include <ovix/export.h>

namespace ovix {

class String8;
class String16;

class OVIX_EXPORT TextOutput {
 public:
  static constexpr size_t kBufferSize = 4096;

  constexpr TextOutput(int fd, bool buffered) : fd_(fd), buffered_(buffered) {}
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;
  ~TextOutput();

  // Writes `count` bytes as they are.
  void write(const void* bytes, size_t count);
  void flush();
  // The errno of the first write that failed, 0 while none has. What is still buffered has not
  // been tried: flush() first.
  int writeError();

 private:
  void flushLocked();
  void writeAll(const char* bytes, size_t count);
  void flushAtExit();
  static void flushAllAtExit();

  std::mutex mutex_;
  const int fd_;
  const bool buffered_;
  // Buffered streams that have been written to form a list, flushed by one exit handler.
  std::atomic<bool> flushedAtExit_ = false;
  TextOutput* nextFlushedAtExit_ = nullptr;  // guarded by the list's mutex
  size_t used_ = 0;
  int writeError_ = 0;
  char buffer_[kBufferSize] = {};
};

extern OVIX_EXPORT TextOutput aout;
extern OVIX_EXPORT TextOutput aerr;

// The bytes up to the terminator.
OVIX_EXPORT TextOutput& operator<<(TextOutput& out, const char* text);
OVIX_EXPORT TextOutput& operator<<(TextOutput& out, unsigned int value);  // unsigned decimal
OVIX_EXPORT TextOutput& operator<<(TextOutput& out, int value);           // signed decimal
OVIX_EXPORT TextOutput& operator<<(TextOutput& out, const String8& text);
OVIX_EXPORT TextOutput& operator<<(TextOutput& out, const String16& text);  // as UTF-8

}  // namespace ovix
