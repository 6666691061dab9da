// What the shared library shows its users.
//
// libovix is compiled with every symbol hidden (-fvisibility=hidden -fvisibility-inlines-hidden),
// so that only what a declaration here marks OVIX_EXPORT can be reached from outside it: the
// public API, and nothing of the transport below it. A class that users derive from, call through
// a virtual function, or look at with typeid or dynamic_cast is marked whole, which also shows its
// virtual table and type information. packaging/libovix.symbols-list lists what the shared library
// exports; the package check fails when the library exports more or less than it says.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define OVIX_EXPORT __attribute__((visibility("default")))
#else
#define OVIX_EXPORT
#endif
