// libovix.so.0 as a program built outside this tree meets it: this test includes the public headers
// alone and links the shared library alone. Leaving a declaration of the public API unexported
// fails its link; failing to carry a class's virtual functions and type information across the
// library's edge fails a case here.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

extern char** environ;

namespace ovix {
namespace {

bool sharedLibraryLoaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (std::string_view(info->dlpi_name ? info->dlpi_name : "").ends_with("/libovix.so.0")) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &found);
  return found;
}

// Doubles an int32, through a virtual function of the program that the library calls.
class Doubler : public LocalBinder {
 public:
  Doubler() : LocalBinder(String16("test.IDoubler")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    ParcelReader in(data);
    int32_t value = 0;
    status_t status = in.enforceInterface(interfaceName());
    if (status == kOk) status = in.readInt32(&value);
    return status == kOk ? reply->writeInt32(value * 2) : status;
  }
};

TEST(SharedLibrary, TypeInformationCrossesTheLibrarysEdge) {
  // What the library exports is compared, name by name, with the kept list by the package check.
  ASSERT_TRUE(sharedLibraryLoaded()) << "the test does not use libovix.so.0";
  sp<IBinder> local = sp<Doubler>::make();
  EXPECT_NE(dynamic_cast<LocalBinder*>(local.get()), nullptr);
  EXPECT_NE(dynamic_cast<Doubler*>(local.get()), nullptr);
  Parcel request, reply;
  ASSERT_EQ(request.writeInterfaceToken(String16("test.IDoubler")), kOk);
  ASSERT_EQ(request.writeInt32(21), kOk);
  ASSERT_EQ(local->sendTransaction(1, request, &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 42);
}

// A manager of the build's own, started at a private socket; a host and a client of this process
// meet through it, so a transaction goes through every part of the library.
TEST(SharedLibrary, AHostAndAClientServeAndCallThroughARealManager) {
  char folder[] = "/tmp/ovix-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/sm";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  const std::string program = std::string(OVIX_BIN_DIR) + "/ovix-servicemanager";
  const char* argv[] = {program.c_str(), "--socket", path.c_str(), "--ready-fd", "3", nullptr};
  pid_t manager = 0;
  ASSERT_EQ(::posix_spawn(&manager, program.c_str(), &actions, nullptr,
                          const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  char line[6] = {};
  ASSERT_EQ(::read(ready[0], line, sizeof line), 6) << "the manager did not report ready";
  ::close(ready[0]);

  status_t status = kOk;
  std::unique_ptr<ServiceHost> host = ServiceHost::connect(path, &status);
  ASSERT_NE(host, nullptr) << statusName(status);
  ASSERT_EQ(host->addService(String16("test.doubler"), sp<Doubler>::make()), kOk);
  std::thread serving([&] { discard(host->run(), "stopped below; the calls say how it went"); });

  sp<ServiceManager> client = ServiceManager::connect(path, &status);
  ASSERT_NE(client, nullptr) << statusName(status);
  sp<IBinder> remote = client->lookupService(String16("test.doubler"));
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(dynamic_cast<LocalBinder*>(remote.get()), nullptr) << "a remote binder is no local one";
  Parcel request, reply;
  ASSERT_EQ(request.writeInterfaceToken(String16("test.IDoubler")), kOk);
  ASSERT_EQ(request.writeInt32(-7), kOk);
  EXPECT_EQ(remote->sendTransaction(1, request, &reply), kOk);
  EXPECT_EQ(reply.readInt32(), -14);
  Parcel query, name;
  EXPECT_EQ(remote->sendTransaction(kInterfaceQueryCode, query, &name), kOk);
  EXPECT_EQ(name.readString16().toUtf8(), "test.IDoubler");

  host->stop();
  serving.join();
  ::kill(manager, SIGTERM);
  int exitStatus = 0;
  ::waitpid(manager, &exitStatus, 0);
  ::rmdir(folder);
}

}  // namespace
}  // namespace ovix
