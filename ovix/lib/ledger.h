// Per-user accounting: what each user's peers hold of a process (connections, names, bytes,
// descriptors), charged as it is taken and given back when the object that paid for it goes.
//
//   Charge seat;
//   if (ledger.charge(&seat, who.uid, Slot::kConnections, 1, connectionsQuota) != kOk) refuse();
//   peer->seat = std::move(seat);  // given back when the peer goes
//
// Every per-user limit of the manager and of the hosts is a Quota on one Slot of a Ledger; the
// users a limit does not hold for are said by the quota's Exempt, here and nowhere else. A Ledger
// and its Charges belong to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <sys/types.h>

#include <ovix/status.h>

namespace ovix {

enum class Slot : uint8_t {
  kConnections,  // connections held open
  kNames,        // names registered
  kBytes,        // bytes held for the user's peers: answers not yet taken, requests half received
  kHandovers,    // connections waiting to be taken by hosts
  kRefusals,     // refused connections whose refusal is not yet read
  kCloses,       // descriptors the user sent that wait for a closer thread
};
inline constexpr size_t kSlotCount = 6;

// Whom a limit does not hold for. Their charges are still counted, so that what they hold shows.
enum class Exempt : uint8_t {
  kNobody,
  kRoot,
  kRootAndSelf,  // root and the user this process runs as
};

struct Quota {
  size_t most = SIZE_MAX;  // the most one user may hold
  Exempt exempt = Exempt::kNobody;
};

class Ledger;

// One charge to one user's slot, given back when it goes. Move-only; an empty Charge holds nothing.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { release(); }

  size_t amount() const { return amount_; }
  bool empty() const { return ledger_ == nullptr; }
  // Gives everything back now.
  void release();
  // Changes the amount charged: growing checks `quota` (kLimitExceeded leaves the charge as it
  // was); shrinking always succeeds. An empty charge cannot be resized.
  status_t resize(size_t amount, const Quota& quota);

 private:
  friend class Ledger;
  Ledger* ledger_ = nullptr;
  uid_t user_ = 0;
  Slot slot_ = Slot::kConnections;
  size_t amount_ = 0;
};

class Ledger {
 public:
  // `self` is the user this process runs as, for Exempt::kRootAndSelf.
  explicit Ledger(uid_t self);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  // Every Charge must be given back before its ledger goes.
  ~Ledger() = default;

  // Charges `amount` to `user`'s `slot` when the user's total stays within `quota` (or the quota
  // does not hold for the user): kOk, and `charge` holds it (giving back what it held before);
  // else kLimitExceeded, and nothing changes.
  status_t charge(Charge* charge, uid_t user, Slot slot, size_t amount, const Quota& quota);

  // What `user` holds in `slot`; 0 for a user who holds nothing. Never adds an entry.
  size_t used(uid_t user, Slot slot) const;
  // Whether `quota` does not hold for `user`.
  bool isExempt(uid_t user, Exempt exempt) const;
  // Whether `amount` more would stay within `quota` for `user`.
  bool fits(uid_t user, Slot slot, size_t amount, const Quota& quota) const;
  // The users who hold anything.
  size_t users() const { return users_.size(); }

 private:
  friend class Charge;
  void add(uid_t user, Slot slot, size_t amount);
  void remove(uid_t user, Slot slot, size_t amount);

  const uid_t self_;
  std::unordered_map<uid_t, std::array<size_t, kSlotCount>> users_;
};

}  // namespace ovix
