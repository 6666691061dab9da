/*
 * Keeps the object tables of one connection under one mutex: objects exported (handle to object,
 * and how often sent), the reverse map from object to handle, proxies imported (handle to proxy,
 * and how often received), releases waiting to go out, and death recipients per proxy. flatten
 * writes each object's kind and handle into its 8-byte slot in the parcel and appends a table of
 * slot offsets followed by their count; unflatten checks that table and turns the slots back into
 * objects and proxies. The sent counts of exported objects fall through release from the other
 * end, or cancel when a frame never left; the received count of an import goes back as one release
 * when its proxy is dropped. end clears every table and hands back what is to be dropped and told.
 */
#include "connection/object_table.h"

#include <cstring>
#include <new>

#include "wire/coding.h"
#include "connection/remote_binder.h"

namespace ovix {
using coding::loadLe32;
using coding::storeLe32;

status_t ObjectTable::flatten(const Parcel& data, const Connection* self, Parcel* out,
                              std::vector<uint32_t>* sent) {
  const std::vector<ParcelObject>& objects = data.objects();
  sent->clear();
  // One 4-byte offset per object plus a 4-byte count: 3 objects after 100 bytes of data make a
  // 16-byte table and 116 bytes in all.
  const size_t tableSize = 4 * (objects.size() + 1);
  const size_t total = data.dataSize() + tableSize;
  if (total > kMaxTransactionSize) return kTooLarge;  // the table counts against the limit too
  uint8_t* bytes = out->prepareForReceive(total);
  if (!bytes) return kNoMemory;
  if (data.dataSize() > 0) std::memcpy(bytes, data.data(), data.dataSize());
  std::lock_guard lock(mutex_);
  // Checked only after the copy; an ended table counts nothing.
  if (ended_) return kDeadObject;
  // First what would fail, so that a refused parcel leaves nothing counted.
  size_t fresh = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    const IBinder* binder = objects[i].binder.get();
    const auto* proxy = dynamic_cast<const RemoteBinder*>(binder);
    // A proxy of another connection names nothing on this one.
    if (proxy && proxy->connection() != self) return kNotPassable;
    // Proxies and objects already exported need no new handle.
    if (proxy || handles_.contains(binder)) continue;
    // An object twice in one parcel is one new handle (a parcel carries a few objects at most).
    bool before = false;
    for (size_t j = 0; j < i && !before; ++j) before = objects[j].binder.get() == binder;
    if (!before) ++fresh;
  }
  // Checked before anything is counted: with 10 exported, 2 new and a limit of 11, the parcel is
  // refused and the table stays as it was.
  if (fresh > 0 && (exported_.size() + fresh > limits_.exported ||
                    nextHandle_ > UINT32_MAX - fresh)) {
    return kLimitExceeded;
  }
  try {
    sent->reserve(objects.size());
    uint8_t* table = bytes + data.dataSize();
    for (const ParcelObject& object : objects) {
      const auto* proxy = dynamic_cast<const RemoteBinder*>(object.binder.get());
      uint32_t handle;
      int32_t kind;
      if (proxy) {
        // The other end's own object goes back under the handle it gave.
        kind = kReceiverObjectKind;  // handed back: the other end's own
        handle = proxy->handle();
      } else {
        kind = kSenderObjectKind;
        auto known = handles_.find(object.binder.get());
        if (known != handles_.end()) {
          handle = known->second;
        } else {
          handle = nextHandle_++;
          handles_.emplace(object.binder.get(), handle);
          exported_.emplace(handle, Exported{object.binder, 0});
        }
        // Counted once per appearance, so an object twice in a parcel is counted, and listed in
        // `sent`, twice.
        ++exported_.at(handle).sent;
        sent->push_back(handle);
      }
      // The slot holds the kind and then the handle, little-endian.
      storeLe32(bytes + object.offset, static_cast<uint32_t>(kind));
      storeLe32(bytes + object.offset + 4, handle);
      storeLe32(table, static_cast<uint32_t>(object.offset));
      table += 4;
    }
    // The count goes last, where unflatten looks for it first.
    storeLe32(table, static_cast<uint32_t>(objects.size()));
  } catch (const std::bad_alloc&) {
    // What was counted stays counted until the connection ends: memory has run out.
    return kNoMemory;
  }
  // The size covers the table only once everything has been written.
  out->setDataSize(total);
  return kOk;
}

void ObjectTable::cancel(const std::vector<uint32_t>& sent) {
  // Objects whose count reaches 0 are dropped when this vector goes, after the lock is released.
  std::vector<sp<IBinder>> gone;
  {
    std::lock_guard lock(mutex_);
    for (uint32_t handle : sent) {
      auto it = exported_.find(handle);
      if (it == exported_.end() || --it->second.sent > 0) continue;
      handles_.erase(it->second.object.get());
      gone.push_back(std::move(it->second.object));
      exported_.erase(it);
    }
  }
}

status_t ObjectTable::unflatten(Parcel* payload, const std::shared_ptr<Connection>& self) {
  const uint8_t* bytes = payload->data();
  const size_t size = payload->dataSize();
  if (size < 4) return kBadValue;
  // The count sits in the payload's last 4 bytes.
  const uint32_t count = loadLe32(bytes + size - 4);
  // A frame flagged as carrying objects must carry at least one, and its table must fit in the
  // payload.
  if (count == 0 || count > kMaxObjectsPerParcel || size < 4 * (size_t{count} + 1)) {
    return kBadValue;
  }
  // With 116 bytes and a count of 3, the data is the first 100.
  const size_t dataSize = size - 4 * (size_t{count} + 1);
  std::vector<ParcelObject> objects;
  // Proxies made or found here, dropped (and so released) outside the lock when this fails.
  std::vector<sp<IBinder>> taken;
  status_t status = kOk;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return kDeadObject;
    try {
      objects.reserve(count);
      taken.reserve(count);
      size_t next = 0;  // the lowest offset the next entry may have
      for (uint32_t i = 0; i < count && status == kOk; ++i) {
        const size_t offset = loadLe32(bytes + dataSize + 4 * i);
        // Slots must be 4-aligned, rising and not overlapping, and lie wholly in the data: after a
        // slot at 0, the next lowest allowed offset is 8, so one at 4 is refused.
        if (offset % 4 != 0 || offset < next || offset + 8 > dataSize) {
          status = kBadValue;
          break;
        }
        next = offset + 8;
        const int32_t kind = static_cast<int32_t>(loadLe32(bytes + offset));
        const uint32_t handle = loadLe32(bytes + offset + 4);
        sp<IBinder> object;
        // One of this end's own objects coming back: found among the exported, or through own_.
        if (kind == kReceiverObjectKind) {
          auto it = exported_.find(handle);
          if (it != exported_.end()) {
            object = it->second.object;
          } else if (own_) {
            object = own_(handle);
          }
          if (!object) status = kBadValue;  // never given: forged
        } else if (kind == kSenderObjectKind) {
          auto it = imported_.find(handle);
          // The import limit applies only to handles not yet known.
          if (it == imported_.end() && imported_.size() >= limits_.imported) {
            status = kLimitExceeded;
            break;
          }
          Imported& entry = imported_[handle];
          // A live proxy is shared; a new reference is taken only if its count has not already
          // reached zero.
          if (entry.proxy && entry.proxy->tryIncStrong()) {
            object = sp<IBinder>::adopt(entry.proxy);
          } else {
            // New, or its last proxy is on its way out: that one will not release it, since it is
            // no longer the entry's, and what it had received is carried over.
            auto* proxy = new RemoteBinder(self, handle, /*imported=*/true);
            object = sp<IBinder>(proxy);
            entry.proxy = proxy;
          }
          // Counted once per appearance; dropProxy sends the total back in one release.
          ++entry.received;
          taken.push_back(object);
        } else {
          status = kBadValue;
        }
        if (status == kOk) objects.push_back({offset, std::move(object)});
      }
    } catch (const std::bad_alloc&) {
      status = kNoMemory;
    }
  }
  if (status != kOk) return status;  // `taken` goes now, releasing what came
  payload->setDataSize(dataSize);
  payload->setObjects(std::move(objects));
  return kOk;
}

status_t ObjectTable::release(uint32_t handle, uint32_t count, std::vector<sp<IBinder>>* gone) {
  std::lock_guard lock(mutex_);
  auto it = exported_.find(handle);
  // A release of 0, or of more than was sent, cannot come from an honest peer.
  if (it == exported_.end() || count == 0 || count > it->second.sent) return kProtocolError;
  it->second.sent -= count;
  if (it->second.sent == 0) {
    handles_.erase(it->second.object.get());
    gone->push_back(std::move(it->second.object));
    exported_.erase(it);
  }
  return kOk;
}

sp<IBinder> ObjectTable::exported(uint32_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = exported_.find(handle);
  if (it != exported_.end()) return it->second.object;
  // A handle not in the table may still name one of own_'s objects, until the table has ended.
  return own_ && !ended_ ? own_(handle) : nullptr;
}

size_t ObjectTable::exportedCount() const {
  std::lock_guard lock(mutex_);
  return exported_.size();
}

size_t ObjectTable::importedCount() const {
  std::lock_guard lock(mutex_);
  return imported_.size();
}

bool ObjectTable::hasRecipients() const {
  std::lock_guard lock(mutex_);
  return !recipients_.empty();
}

bool ObjectTable::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool ObjectTable::dropProxy(uint32_t handle, const RemoteBinder* proxy) {
  std::lock_guard lock(mutex_);
  recipients_.erase(proxy);
  auto it = imported_.find(handle);
  // Only the entry's current proxy releases the handle; a replaced one returns false and sends
  // nothing.
  if (it == imported_.end() || it->second.proxy != proxy) return false;
  const uint32_t received = it->second.received;
  imported_.erase(it);
  // After end there is no one to send a release to.
  if (ended_) return false;
  try {
    releases_.emplace_back(handle, received);
  } catch (const std::bad_alloc&) {
    return false;  // the object stays held until the connection ends
  }
  return true;
}

std::vector<std::pair<uint32_t, uint32_t>> ObjectTable::takeReleases() {
  std::lock_guard lock(mutex_);
  return std::exchange(releases_, {});
}

status_t ObjectTable::watch(const RemoteBinder* proxy, const sp<DeathRecipient>& recipient) {
  if (!recipient) return kBadValue;
  std::lock_guard lock(mutex_);
  if (ended_) return kDeadObject;
  try {
    auto& list = recipients_[proxy];
    // Each proxy may have at most kMaxDeathRecipients recipients.
    if (list.size() >= kMaxDeathRecipients) return kLimitExceeded;
    list.push_back(recipient);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

status_t ObjectTable::unwatch(const RemoteBinder* proxy, const sp<DeathRecipient>& recipient) {
  std::lock_guard lock(mutex_);
  auto it = recipients_.find(proxy);
  if (it == recipients_.end()) return kNameNotFound;
  auto& list = it->second;
  // Only the first matching recipient goes; one added twice needs two calls.
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (*entry == recipient) {
      list.erase(entry);
      if (list.empty()) recipients_.erase(it);
      return kOk;
    }
  }
  return kNameNotFound;
}

void ObjectTable::forgetRecipients(const RemoteBinder* proxy) {
  std::lock_guard lock(mutex_);
  recipients_.erase(proxy);
}

std::vector<ObjectTable::Notice> ObjectTable::end(std::vector<sp<IBinder>>* gone) {
  std::vector<Notice> notices;
  std::lock_guard lock(mutex_);
  // A second end has nothing left to hand back.
  if (ended_) return notices;
  ended_ = true;
  try {
    for (auto& entry : exported_) gone->push_back(std::move(entry.second.object));
    for (auto& [proxy, list] : recipients_) {
      // A proxy on its way out has nobody left to tell.
      if (!proxy->tryIncStrong()) continue;
      // Adopts the reference tryIncStrong just took, so the notice holds the proxy alive.
      sp<IBinder> who = sp<IBinder>::adopt(const_cast<RemoteBinder*>(proxy));
      for (auto& recipient : list) notices.push_back({who, std::move(recipient)});
    }
  } catch (const std::bad_alloc&) {
    // Telling fewer is all that can be done without memory.
  }
  // Cleared even when memory ran out above, so the table is empty after end either way.
  exported_.clear();
  handles_.clear();
  imported_.clear();
  releases_.clear();
  recipients_.clear();
  return notices;
}

}  // namespace ovix
