// ovix(7)'s list of listeners, a fragment of the page, built with what it takes for granted: the
// library's names and the demo's generated ICounterListenerProxy.
#include <mutex>
#include <vector>

#include <ovix/binder.h>

#include "demo.h"

namespace {
using namespace ovix;
using demo::ICounterListenerProxy;
#include "listeners.cpp"
}  // namespace
