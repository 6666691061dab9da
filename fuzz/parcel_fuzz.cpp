// Every read of a parcel on arbitrary bytes, in an order the input chooses, and its rendering.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <fcntl.h>

#include <ovix/parcel.h>
#include <ovix/text_output.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the reads; the rest is the parcel.
  const size_t ops = size < 8 ? size : 8;
  ovix::Parcel parcel;
  if (parcel.setData(data + ops, size - ops) != ovix::kOk) return 0;
  for (size_t round = 0; round < 64 && parcel.dataAvailable() > 0; ++round) {
    const uint8_t op = ops ? data[round % ops] : 0;
    const size_t before = parcel.dataPosition();
    ovix::status_t status = ovix::kOk;
    switch (op % 6) {
      case 0: {
        int32_t value;
        status = parcel.readInt32(&value);
        break;
      }
      case 1: {
        ovix::String16 text;
        status = parcel.readString16(&text);
        break;
      }
      case 2: {
        std::optional<ovix::String16> text;
        status = parcel.readOptionalString16(&text);
        break;
      }
      case 3: {
        ovix::String16 name;
        status = parcel.readInterfaceToken(&name);
        break;
      }
      case 4:
        status = parcel.enforceInterface(ovix::String16("ovix.demo.IEcho"));
        break;
      case 5:
        status = parcel.readNullBinder();
        break;
    }
    // A failed read leaves the position where it was; a good one moves it forward.
    if (status != ovix::kOk && parcel.dataPosition() != before) __builtin_trap();
    if (status == ovix::kOk && parcel.dataPosition() <= before) __builtin_trap();
    if (status != ovix::kOk) parcel.setDataPosition(before + 4);
  }
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static ovix::TextOutput sink(null, /*buffered=*/true);
  parcel.print(sink);
  sink.flush();
  return 0;
}
