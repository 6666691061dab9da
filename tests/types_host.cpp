// A host for the tests whose service "types.echo" gives back what it is given, in every type of
// every_type.ovi, through the generated stub; "types.undescribed" is the same service behind a
// binder that serves no description; "types.store" keeps text by key (store.ovi), and was written
// before its definition had a method count.
//
//   ovix-test-types-host --ready-fd FD
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "every_type.h"
#include "readiness.h"
#include "store.h"

namespace {

using ovix::status_t;
using namespace ovix::test;

class EveryType : public IEveryTypeStub {
 public:
  status_t scalars(bool b, int32_t i, uint32_t u, int64_t l, uint64_t ul, double d, bool* rb,
                   int32_t* ri, uint32_t* ru, int64_t* rl, uint64_t* rul, double* rd) override {
    ++calls_;
    *rb = b, *ri = i, *ru = u, *rl = l, *rul = ul, *rd = d;
    return ovix::kOk;
  }
  status_t texts(const ovix::String16& s, const std::optional<ovix::String16>& os,
                 const std::vector<uint8_t>& by, const std::optional<std::vector<uint8_t>>& oby,
                 ovix::String16* rs, std::optional<ovix::String16>* ros, std::vector<uint8_t>* rby,
                 std::optional<std::vector<uint8_t>>* roby) override {
    ++calls_;
    *rs = s, *ros = os, *rby = by, *roby = oby;
    return ovix::kOk;
  }
  status_t arrays(const std::vector<int32_t>& a,
                  const std::optional<std::vector<std::optional<ovix::String16>>>& oa,
                  const std::vector<std::vector<uint64_t>>& nested, std::vector<int32_t>* ra,
                  std::optional<std::vector<std::optional<ovix::String16>>>* roa,
                  std::vector<std::vector<uint64_t>>* rnested) override {
    ++calls_;
    *ra = a, *roa = oa, *rnested = nested;
    return ovix::kOk;
  }
  status_t records(const All& all, const std::optional<All>& maybe, All* rall,
                   std::optional<All>* rmaybe) override {
    ++calls_;
    *rall = all, *rmaybe = maybe;
    return ovix::kOk;
  }
  status_t fail(int32_t status) override {
    ++calls_;
    return status;
  }
  status_t note(const ovix::String16&) override {
    ++calls_;
    return ovix::kOk;
  }
  status_t calls(int32_t* count) override {
    *count = calls_;
    return ovix::kOk;
  }

 private:
  int32_t calls_ = 0;
};

// Overrides each method of store.ovi but the last, which its definition gained after it.
class Store : public IStoreStub {
 public:
  status_t put(const ovix::String16& key, const ovix::String16& new_,
               std::optional<ovix::String16>* old) override {
    const auto [at, added] = kept_.try_emplace(key.toUtf8(), new_);
    if (!added) *old = std::exchange(at->second, new_);
    return ovix::kOk;
  }
  status_t delete_(const ovix::String16& key) override {
    return kept_.erase(key.toUtf8()) == 1 ? ovix::kOk : kMissing;
  }
  status_t list(std::vector<Entry>* all) override {
    for (const auto& [key, text] : kept_) all->push_back({ovix::String16(key.c_str()), text});
    return ovix::kOk;
  }

 private:
  std::map<std::string, ovix::String16> kept_;
};

// The same service, but what it is asked goes on to it only as a transaction: it answers the
// description query as a hand-written service does.
class Undescribed : public ovix::LocalBinder {
 public:
  explicit Undescribed(ovix::sp<ovix::IBinder> inner)
      : LocalBinder(ovix::String16(IEveryType::kInterfaceName)), inner_(std::move(inner)) {}

 protected:
  status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel* reply,
                         uint32_t flags) override {
    return inner_->sendTransaction(code, data, reply, flags);
  }

 private:
  ovix::sp<ovix::IBinder> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--ready-fd") != 0) {
    std::fputs("Usage: ovix-test-types-host --ready-fd FD\n", stderr);
    return 2;
  }
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath());
  const auto service = ovix::sp<EveryType>::make();
  if (!host || host->addService(ovix::String16("types.echo"), service) != ovix::kOk ||
      host->addService(ovix::String16("types.undescribed"), ovix::sp<Undescribed>::make(service)) !=
          ovix::kOk ||
      host->addService(ovix::String16("types.store"), ovix::sp<Store>::make()) != ovix::kOk) {
    std::fputs("ovix-test-types-host: cannot register\n", stderr);
    return 1;
  }
  ovix::common::reportReady(std::atoi(argv[2]));
  host->setReconnect(false);  // a fixture: it ends with its manager
  return host->run() == ovix::kDeadObject ? 0 : 1;
}
