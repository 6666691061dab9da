#include "accounting/ledger.h"

#include <cassert>

namespace ovix {

Charge::Charge(Charge&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      user_(other.user_),
      slot_(other.slot_),
      amount_(std::exchange(other.amount_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::exchange(other.ledger_, nullptr);
    user_ = other.user_;
    slot_ = other.slot_;
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

void Charge::release() {
  if (ledger_) ledger_->remove(user_, slot_, amount_);
  ledger_ = nullptr;
  amount_ = 0;
}

status_t Charge::resize(size_t amount) {
  if (!ledger_) return kInvalidOperation;
  if (amount > amount_ && !ledger_->fits(user_, slot_, amount - amount_)) return kLimitExceeded;
  resizeAnyway(amount);
  return kOk;
}

void Charge::resizeAnyway(size_t amount) {
  if (!ledger_) return;
  if (amount > amount_) {
    ledger_->add(user_, slot_, amount - amount_);
  } else {
    ledger_->remove(user_, slot_, amount_ - amount);
  }
  amount_ = amount;
}

Ledger::Ledger(uid_t self, std::initializer_list<std::pair<Slot, Limit>> limits) : self_(self) {
  for (const auto& [slot, limit] : limits) limits_[static_cast<size_t>(slot)] = limit;
}

size_t Ledger::used(uid_t user, Slot slot) const {
  auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second[static_cast<size_t>(slot)];
}

bool Ledger::fits(uid_t user, Slot slot, size_t amount) const {
  const Limit& most = limit(slot);
  if (most.exempt == Exempt::kPrivileged && isPrivileged(user)) return true;
  const size_t held = used(user, slot);
  return held <= most.most && amount <= most.most - held;
}

status_t Ledger::charge(Charge* charge, uid_t user, Slot slot, size_t amount) {
  // What `charge` held is given back first: a charge that moves to the same slot is not counted
  // twice against its own limit.
  const size_t back =
      !charge->empty() && charge->user_ == user && charge->slot_ == slot && charge->ledger_ == this
          ? charge->amount_
          : 0;
  if (amount > back && !fits(user, slot, amount - back)) return kLimitExceeded;
  attach(charge, user, slot, amount);
  return kOk;
}

void Ledger::chargeAnyway(Charge* charge, uid_t user, Slot slot, size_t amount) {
  attach(charge, user, slot, amount);
}

void Ledger::attach(Charge* charge, uid_t user, Slot slot, size_t amount) {
  add(user, slot, amount);  // first: the release below may empty the user's entry
  charge->release();
  charge->ledger_ = this;
  charge->user_ = user;
  charge->slot_ = slot;
  charge->amount_ = amount;
}

void Ledger::add(uid_t user, Slot slot, size_t amount) {
  if (amount == 0) return;
  size_t& held = users_[user][static_cast<size_t>(slot)];
  assert(held + amount >= held && "a charge overflowed its slot");
  held += amount;
}

void Ledger::remove(uid_t user, Slot slot, size_t amount) {
  if (amount == 0) return;
  auto it = users_.find(user);
  size_t* held = it == users_.end() ? nullptr : &it->second[static_cast<size_t>(slot)];
  // More given back than was charged is a fault of the ledger's own users: a debug build stops
  // on it; a release build gives back what there is rather than wrap around.
  assert(held && amount <= *held && "more given back than was charged");
  if (!held) return;
  *held -= amount < *held ? amount : *held;
  for (size_t value : it->second) {
    if (value != 0) return;
  }
  users_.erase(it);  // a user who holds nothing takes no room
}

}  // namespace ovix
