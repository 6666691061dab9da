// The seam between the tool and the platform: everything the tool uses of the platform's IPC and
// text streams comes in through this header, and nothing else of the platform is reached.
#pragma once

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/ref_base.h>
#include <ovix/service_manager.h>
#include <ovix/status.h>
#include <ovix/string16.h>
#include <ovix/string8.h>
#include <ovix/text_output.h>
#include <ovix/unicode.h>
#include <ovix/vector.h>

namespace tarvik {

using ovix::aerr;
using ovix::aout;
using ovix::appendUtf8;
using ovix::defaultServiceManager;
using ovix::discard;
using ovix::IBinder;
using ovix::isKnownStatus;
using ovix::kInterfaceQueryCode;
using ovix::Parcel;
using ovix::ServiceManager;
using ovix::sp;
using ovix::status_t;
using ovix::statusName;
using ovix::String16;
using ovix::String8;
using ovix::TextOutput;
using ovix::Vector;

}  // namespace tarvik
