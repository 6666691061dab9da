// Per-user accounting: what each user's peers hold of a process (connections, names, bytes,
// descriptors), charged as it is taken and given back when the object that paid for it goes.
//
//   Ledger ledger(::geteuid(), {{Slot::kConnections, {64, Exempt::kPrivileged}}});
//   Charge seat;
//   if (ledger.charge(&seat, who.uid, Slot::kConnections, 1) != kOk) refuse();
//   peer->seat = std::move(seat);  // given back when the peer goes
//
// Every per-user limit of a process is declared once, in the table its ledger is made with: the
// most one user may hold of a slot, and whom the limit does not hold for. Nothing else says who is
// exempt. A Ledger and its Charges belong to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

#include <ovix/status.h>

namespace ovix {

enum class Slot : uint8_t {
  kConnections,  // connections held open
  kNames,        // names registered
  kBytes,        // bytes held for the user's peers: answers not yet taken, requests half received
  kHandovers,    // connections waiting to be taken by hosts
  kRefusals,     // refused connections whose refusal is not yet read
  kCloses,       // descriptors and sockets of the user's peers that wait for a closer thread
  kObjects,      // objects on a host's connections: the user's held here, and ours held by it
  kThreads,      // threads of a host's pool running the user's calls
  kKeptCalls,    // calls of the user a host keeps to answer later
};
inline constexpr size_t kSlotCount = 9;

// Whom a limit does not hold for. Their charges are still counted, so that what they hold shows.
enum class Exempt : uint8_t {
  kNobody,
  kPrivileged,  // root and the user this process runs as: the platform's own
};

struct Limit {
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
  // Changes the amount charged: growing checks the slot's limit (kLimitExceeded leaves the charge
  // as it was); shrinking always succeeds. An empty charge cannot be resized (kInvalidOperation).
  status_t resize(size_t amount);
  // Grows or shrinks it past the limit: for what was let in already (see Ledger::chargeAnyway).
  void resizeAnyway(size_t amount);

 private:
  friend class Ledger;
  Ledger* ledger_ = nullptr;
  uid_t user_ = 0;
  Slot slot_ = Slot::kConnections;
  size_t amount_ = 0;
};

class Ledger {
 public:
  // `self` is the user this process runs as; `limits` the slots that have one (the rest have
  // none).
  Ledger(uid_t self, std::initializer_list<std::pair<Slot, Limit>> limits);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  // Every Charge must be given back before its ledger goes.
  ~Ledger() = default;

  // Charges `amount` to `user`'s `slot` when the user's total stays within the slot's limit (or
  // the limit does not hold for the user): kOk, and `charge` holds it (giving back what it held
  // before); else kLimitExceeded, and nothing changes.
  status_t charge(Charge* charge, uid_t user, Slot slot, size_t amount);
  // Charges it whatever the limit: for what was let in when the limit was looked at already, as
  // the answer to a request that was read within it. It counts from now on, so the next request
  // is held back instead.
  void chargeAnyway(Charge* charge, uid_t user, Slot slot, size_t amount);

  // What `user` holds in `slot`; 0 for a user who holds nothing. Never adds an entry.
  size_t used(uid_t user, Slot slot) const;
  // Whether `amount` more would stay within the slot's limit for `user`.
  bool fits(uid_t user, Slot slot, size_t amount) const;
  // Root and the user this process runs as: the platform's own, whom a limit declared
  // Exempt::kPrivileged does not hold for. Every rule that sets them apart asks this.
  bool isPrivileged(uid_t user) const { return user == 0 || user == self_; }
  uid_t self() const { return self_; }
  const Limit& limit(Slot slot) const { return limits_[static_cast<size_t>(slot)]; }
  // Changes a slot's most after the fact (a host told to take fewer connections of one user);
  // what is held already stays.
  void setMost(Slot slot, size_t most) { limits_[static_cast<size_t>(slot)].most = most; }
  // The users who hold anything.
  size_t users() const { return users_.size(); }

 private:
  friend class Charge;
  void add(uid_t user, Slot slot, size_t amount);
  void remove(uid_t user, Slot slot, size_t amount);
  void attach(Charge* charge, uid_t user, Slot slot, size_t amount);

  const uid_t self_;
  std::array<Limit, kSlotCount> limits_;
  std::unordered_map<uid_t, std::array<size_t, kSlotCount>> users_;
};

}  // namespace ovix
