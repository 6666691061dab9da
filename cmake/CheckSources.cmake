# Rules of the sources that no compiler checks. Run by CTest (the test SourceRules) from the
# source tree:
#
#   cmake -DROOT=/path/to/source -P cmake/CheckSources.cmake
#
# 1. The tool reaches the platform only through its seam, tarvik/platform/ipc.h: no other file of
#    tarvik/ includes a platform header or names the platform's namespace. A name the tool needs
#    is added to the seam.
# 2. A status is dropped only through discard(status, "why"), which says why it cannot matter:
#    no cast to void anywhere, since one would silence the compiler's [[nodiscard]] without a
#    word, and no status held in a [[maybe_unused]] variable.
set(problems "")

file(GLOB_RECURSE tool_sources RELATIVE "${ROOT}" "${ROOT}/tarvik/*.h" "${ROOT}/tarvik/*.cpp")
foreach(source IN LISTS tool_sources)
  if(source MATCHES "^tarvik/platform/")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" lines REGEX "#include <ovix/|ovix::")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND problems "${source}: reaches the platform past tarvik/platform/ipc.h: ${line}\n")
  endforeach()
endforeach()

file(GLOB_RECURSE all_sources RELATIVE "${ROOT}"
     "${ROOT}/ovix/*.h" "${ROOT}/ovix/*.cpp" "${ROOT}/tarvik/*.h" "${ROOT}/tarvik/*.cpp"
     "${ROOT}/ovixctl/*.h" "${ROOT}/ovixctl/*.cpp"
     "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp" "${ROOT}/bench/*.h" "${ROOT}/bench/*.cpp"
     "${ROOT}/fuzz/*.cpp" "${ROOT}/examples/*.cpp")
foreach(source IN LISTS all_sources)
  if(source STREQUAL "ovix/include/ovix/status.h")
    continue()  # discard() itself
  endif()
  file(STRINGS "${ROOT}/${source}" lines
       REGEX "(^|[^A-Za-z0-9_])\\(void\\)|static_cast<void>|\\[\\[maybe_unused\\]\\][ ]+(const )?(ovix::)?status_t")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND problems "${source}: drops a value without discard(): ${line}\n")
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Source rules broken:\n${problems}")
endif()
