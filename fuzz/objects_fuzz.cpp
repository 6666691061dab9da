// The object table of a frame from a peer, as a host or a client takes it in: arbitrary payloads,
// one after another on one connection.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "connection/connection.h"

namespace {

// One end of a connection, with nothing behind it but its table.
class Peer : public ovix::Connection {
 public:
  ovix::status_t transact(uint32_t, uint32_t, const ovix::Parcel&, ovix::Parcel*, uint32_t,
                          int) override {
    return ovix::kDeadObject;
  }
  void objectsChanged() override {}

 private:
  ovix::status_t exchange(ovix::Outgoing, int, ovix::wire::Frame*, bool*) override {
    return ovix::kDeadObject;
  }
  void afterEnd(std::vector<ovix::ObjectTable::Notice>, std::vector<ovix::sp<ovix::IBinder>>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peer = std::make_shared<Peer>();
  peer->objects().setLimits({16, 16});
  // Each payload is a 16-bit length and that many bytes; what each brings is kept until the end.
  std::vector<ovix::Parcel> kept;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    if (length > size - at) length = size - at;
    ovix::Parcel payload;
    if (payload.setData(data + at, length) != ovix::kOk) return 0;
    at += length;
    const ovix::status_t status = peer->objects().unflatten(&payload, peer);
    if (status != ovix::kOk) {
      // Refused whole: the payload is as it came.
      if (payload.dataSize() != length || !payload.objects().empty()) __builtin_trap();
      continue;
    }
    // Taken: the table is off, and every entry is a whole, aligned, live object in order.
    if (payload.dataSize() >= length || payload.objects().empty()) __builtin_trap();
    size_t next = 0;
    for (const ovix::ParcelObject& object : payload.objects()) {
      if (object.offset < next || object.offset % 4 != 0 || object.offset + 8 > payload.dataSize() ||
          !object.binder) {
        __builtin_trap();
      }
      next = object.offset + 8;
    }
    if (peer->objects().importedCount() > 16) __builtin_trap();
    kept.push_back(std::move(payload));
  }
  // Everything let go of is released, each handle once.
  kept.clear();
  if (peer->objects().importedCount() != 0) __builtin_trap();
  return 0;
}
