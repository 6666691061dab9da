// A client of the library (root's, in b04) that hands one listener object to two hosts and then
// only serves it, on the library's object thread:
//
//   v4listen SOCKET ROOTNAME OTHERNAME SECONDS REPLYBYTES
//
// It subscribes the listener to ROOTNAME (objects.test of tests/objects_host.cpp: code 1
// subscribe(object); the host's notify(n) then calls it one-way with code 1 and n) and hands it to
// OTHERNAME (code 1 with the object). The listener prints "notice N T" (T: the time of day in
// seconds) for every code-1 call, and answers any other code with REPLYBYTES bytes (a listener
// that reports a large state). Prints "ready" once both calls are answered, exits after SECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/time.h>
#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_manager.h>

namespace {

class Listener : public ovix::LocalBinder {
 public:
  explicit Listener(int replyBytes)
      : LocalBinder(ovix::String16("t.IListener")), bytes_(replyBytes) {}

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t) override {
    if (code == 1) {
      ovix::ParcelReader in(data);
      int32_t n = 0;
      ovix::discard(in.readInt32(&n), "it cannot fail here");
      timeval now{};
      gettimeofday(&now, nullptr);
      std::printf("notice %d %.6f\n", n, now.tv_sec + now.tv_usec / 1e6);
      std::fflush(stdout);
      return ovix::kOk;
    }
    for (int i = 0; i + 4 <= bytes_; i += 4) {
      const ovix::status_t st = reply->writeInt32(i);
      if (st != ovix::kOk) return st;
    }
    return ovix::kOk;
  }

 private:
  const int bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: v4listen SOCKET ROOTNAME OTHERNAME SECONDS REPLYBYTES\n");
    return 64;
  }
  ovix::status_t status = ovix::kOk;
  std::string detail;
  ovix::sp<ovix::ServiceManager> sm = ovix::ServiceManager::connect(argv[1], &status, &detail);
  if (!sm) {
    std::printf("no manager: %s\n", detail.c_str());
    return 3;
  }
  ovix::sp<ovix::IBinder> mine, other;
  if (sm->lookupService(ovix::String16(argv[2]), &mine) != ovix::kOk ||
      sm->lookupService(ovix::String16(argv[3]), &other) != ovix::kOk) {
    std::printf("lookup failed\n");
    return 3;
  }
  ovix::sp<ovix::IBinder> listener(new Listener(std::atoi(argv[5])));
  ovix::Parcel a, b, ra, rb;
  ovix::discard(a.writeStrongBinder(listener), "it cannot fail here");
  ovix::discard(b.writeStrongBinder(listener), "it cannot fail here");
  const ovix::status_t s1 = mine->sendTransactionWithin(1, a, &ra, 0, 5000);
  const ovix::status_t s2 = other->sendTransactionWithin(1, b, &rb, 0, 5000);
  std::printf("ready %s %s\n", ovix::statusName(s1), ovix::statusName(s2));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
  std::fflush(stdout);
  _exit(0);
}
