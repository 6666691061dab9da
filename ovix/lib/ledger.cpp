/*
 * Keeps per-user totals for each Slot, with Charge as a move-only handle that gives its amount
 * back when released, reassigned or destroyed. Ledger::charge checks the quota through fits, then
 * adds and binds the Charge; resize later checks only the growth. remove clamps at zero and erases
 * a user once every slot is zero.
 */
#include "ledger.h"

#include <utility>

namespace ovix {

// The moved-from charge is left empty, so its destructor gives nothing back twice.
Charge::Charge(Charge&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      user_(other.user_),
      slot_(other.slot_),
      amount_(std::exchange(other.amount_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // What this charge held is given back before it takes over the other's.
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

status_t Charge::resize(size_t amount, const Quota& quota) {
  if (!ledger_) return kInvalidOperation;
  if (amount > amount_) {
    // Only the growth is checked: going from 10 to 15 asks whether 5 more fit.
    if (!ledger_->fits(user_, slot_, amount - amount_, quota)) return kLimitExceeded;
    ledger_->add(user_, slot_, amount - amount_);
  } else {
    ledger_->remove(user_, slot_, amount_ - amount);
  }
  amount_ = amount;
  return kOk;
}

Ledger::Ledger(uid_t self) : self_(self) {}

bool Ledger::isExempt(uid_t user, Exempt exempt) const {
  switch (exempt) {
    case Exempt::kNobody:
      return false;
    case Exempt::kRoot:
      return user == 0;
    case Exempt::kRootAndSelf:
      return user == 0 || user == self_;
  }
  return false;
}

size_t Ledger::used(uid_t user, Slot slot) const {
  auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second[static_cast<size_t>(slot)];
}

bool Ledger::fits(uid_t user, Slot slot, size_t amount, const Quota& quota) const {
  if (isExempt(user, quota.exempt)) return true;
  const size_t held = used(user, slot);
  // Checking held <= most first keeps most - held from wrapping when a user already holds more
  // than the quota; with most 4 and held 3, an amount of 1 fits and 2 does not.
  return held <= quota.most && amount <= quota.most - held;
}

status_t Ledger::charge(Charge* charge, uid_t user, Slot slot, size_t amount, const Quota& quota) {
  if (!fits(user, slot, amount, quota)) return kLimitExceeded;
  // The old amount is given back only after fits succeeds, so a refusal leaves `charge` untouched.
  charge->release();
  add(user, slot, amount);
  charge->ledger_ = this;
  charge->user_ = user;
  charge->slot_ = slot;
  charge->amount_ = amount;
  return kOk;
}

void Ledger::add(uid_t user, Slot slot, size_t amount) {
  users_[user][static_cast<size_t>(slot)] += amount;
}

void Ledger::remove(uid_t user, Slot slot, size_t amount) {
  auto it = users_.find(user);
  if (it == users_.end()) return;
  size_t& held = it->second[static_cast<size_t>(slot)];
  // The removal is clamped, so the total never wraps below zero.
  held -= amount < held ? amount : held;
  for (size_t value : it->second) {
    if (value != 0) return;
  }
  users_.erase(it);  // a user who holds nothing takes no room
}

}  // namespace ovix
