// Benchmark peer on the D-Bus side: owns N well-known names on one connection and answers
// org.ovixbench.Echo.Echo(i) -> i, so busctl can be measured against tarvik on equal terms.
//
//   ovix-bench-dbus-peer --ready-fd FD ADDRESS N
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

int echo(sd_bus_message* message, void*, sd_bus_error*) {
  int32_t value;
  int r = sd_bus_message_read(message, "i", &value);
  if (r < 0) return r;
  return sd_bus_reply_method_return(message, "i", value);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "i", "i", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "--ready-fd") != 0) {
    std::fprintf(stderr, "usage: ovix-bench-dbus-peer --ready-fd FD ADDRESS N\n");
    return 2;
  }
  const int readyFd = std::atoi(argv[2]);
  const int names = std::atoi(argv[4]);
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[3]) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "ovix-bench-dbus-peer: cannot connect to %s\n", argv[3]);
    return 1;
  }
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_object_vtable(bus, &slot, "/bench", "org.ovixbench.Echo", kVtable, nullptr) < 0) {
    return 1;
  }
  for (int i = 0; i < names; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "org.ovixbench.S%05d", i);
    int r = sd_bus_request_name(bus, name, 0);
    if (r < 0) {
      std::fprintf(stderr, "ovix-bench-dbus-peer: cannot own %s: %s\n", name, std::strerror(-r));
      return 1;
    }
  }
  [[maybe_unused]] ssize_t n = ::write(readyFd, "ready\n", 6);
  ::close(readyFd);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_slot_unref(slot);
  sd_bus_unref(bus);
  return 0;
}
