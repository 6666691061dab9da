#pragma once

#include <cstdint>

#include "platform/ipc.h"

namespace tarvik {

// The transaction that asks a binder for its interface name ('_','N','T','F'): the platform's own
// code, under the name the tool's documentation uses.
inline constexpr uint32_t INTERFACE_QUERY_CODE = kInterfaceQueryCode;

// The interface name that `binder` reports, asked afresh with one transaction and an empty
// request. Empty when the binder is null (no transaction then), when the transaction fails, and
// when the service answers with an empty name: callers cannot tell these apart.
String16 fetchInterfaceName(const sp<IBinder>& binder);

}  // namespace tarvik
