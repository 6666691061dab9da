/*
 * Asks a binder its interface name with one query transaction and an empty request, then reads the
 * reply's first string.
 */
#include "commands/interface_name.h"

namespace tarvik {

String16 fetchInterfaceName(const sp<IBinder>& binder) {
  if (!binder) return String16();
  Parcel request;
  Parcel reply;
  if (binder->sendTransaction(INTERFACE_QUERY_CODE, request, &reply, 0) != 0) return String16();
  return reply.readString16();
}

}  // namespace tarvik
