#include <ovix/text_output.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <ovix/string16.h>
#include <ovix/string8.h>

#include "wire/socket.h"

namespace ovix {

// Both are constant-initialised, so they are usable from any static constructor, and from the
// destructor of any static object made after the program's first write to aout (the exit handler
// that flushes aout is registered then, and runs after those destructors).
constinit TextOutput aout(STDOUT_FILENO, /*buffered=*/true);
constinit TextOutput aerr(STDERR_FILENO, /*buffered=*/false);

namespace {
// The buffered streams written to so far, flushed at exit: one list and one exit handler for all
// of them. Taken before a stream's own mutex, never after it.
constinit std::mutex gExitListMutex;
constinit TextOutput* gExitList = nullptr;
constinit bool gExitHandlerRegistered = false;
}  // namespace

TextOutput::~TextOutput() {
  flush();
  std::lock_guard lock(gExitListMutex);
  for (TextOutput** link = &gExitList; *link; link = &(*link)->nextFlushedAtExit_) {
    if (*link == this) {
      *link = nextFlushedAtExit_;
      break;
    }
  }
  flushedAtExit_ = false;
}

void TextOutput::flushAtExit() {
  if (flushedAtExit_.load(std::memory_order_acquire)) return;  // every write but the first
  std::lock_guard lock(gExitListMutex);
  if (flushedAtExit_) return;
  nextFlushedAtExit_ = gExitList;
  gExitList = this;
  flushedAtExit_.store(true, std::memory_order_release);
  // The handler is registered on the first buffered write rather than at start-up: an exit
  // handler runs after every static destructor registered before it, so the buffers outlive
  // whoever wrote to them.
  if (!gExitHandlerRegistered) {
    gExitHandlerRegistered = true;
    std::atexit(flushAllAtExit);
  }
}

void TextOutput::flushAllAtExit() {
  std::lock_guard lock(gExitListMutex);
  for (TextOutput* stream = gExitList; stream; stream = stream->nextFlushedAtExit_) stream->flush();
}

void TextOutput::write(const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  if (buffered_) flushAtExit();  // outside the stream's own mutex: the list's comes first
  std::lock_guard lock(mutex_);
  if (!buffered_) {
    writeAll(p, count);
    return;
  }
  if (used_ + count > kBufferSize) {
    flushLocked();
    if (count >= kBufferSize) {
      writeAll(p, count);
      return;
    }
  }
  std::memcpy(buffer_ + used_, p, count);
  used_ += count;
}

void TextOutput::flush() {
  std::lock_guard lock(mutex_);
  flushLocked();
}

int TextOutput::writeError() {
  std::lock_guard lock(mutex_);
  return writeError_;
}

void TextOutput::flushLocked() {
  writeAll(buffer_, used_);
  used_ = 0;
}

void TextOutput::writeAll(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd_, bytes, count); });
    if (n <= 0) {  // closed, full or broken: the bytes are dropped
      if (writeError_ == 0) writeError_ = n < 0 ? errno : EIO;
      return;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

TextOutput& operator<<(TextOutput& out, const char* text) {
  out.write(text, std::strlen(text));
  return out;
}

TextOutput& operator<<(TextOutput& out, unsigned int value) {
  const std::string digits = std::to_string(value);
  out.write(digits.data(), digits.size());
  return out;
}

TextOutput& operator<<(TextOutput& out, int value) {
  const std::string digits = std::to_string(value);
  out.write(digits.data(), digits.size());
  return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
  return out << text.c_str();
}

TextOutput& operator<<(TextOutput& out, const String16& text) {
  const std::string bytes = text.toUtf8();
  out.write(bytes.data(), bytes.size());
  return out;
}

}  // namespace ovix
