# What `cmake --install` puts where, and the Debian packages made of it (`cpack -G DEB`): each
# file goes in one component, and each component makes one package.
#   lib     libovix0             the shared library
#   dev     libovix-dev          headers, the archive, the CMake and pkg-config files, ovix-idl
#   daemon  ovix-servicemanager  the service manager, its units and its user
#   tools   tarvik               tarvik and ovixctl
#   demo    ovix-demo            ovix-demo, ovix-stub and ovix-session

install(TARGETS tarvik ovixctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS ovix-session ovix-stub ovix-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT demo)
# The interface generator goes in the CMake package too, for ovix_add_interface.
install(TARGETS ovix-idl EXPORT ovixTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT dev)
install(TARGETS ovix-servicemanager RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)

# The libraries, their public headers, and the two ways other builds find them: CMake's
# ovix::ovix (shared) and ovix::ovix_static, pkg-config's ovix (shared) and ovix-static.
install(TARGETS ovix_shared EXPORT ovixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(TARGETS ovix EXPORT ovixTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ovix/include/ovix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(EXPORT ovixTargets NAMESPACE ovix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix
  COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/ovixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ovixConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ovixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ovixConfig.cmake ${CMAKE_BINARY_DIR}/ovixConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/OvixInterface.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix
  COMPONENT dev)
# The pkg-config files find the prefix from where they are, so the tree can move: the prefix is as
# many folders up from theirs as the library folder is deep (lib/pkgconfig, or
# lib/x86_64-linux-gnu/pkgconfig on Debian).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(OVIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(OVIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(OVIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OVIX_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" libdir_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(part IN LISTS libdir_parts)
    if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
      string(APPEND OVIX_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OVIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(OVIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/ovix.pc.in ${CMAKE_BINARY_DIR}/ovix.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/ovix-static.pc.in ${CMAKE_BINARY_DIR}/ovix-static.pc
  @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ovix.pc ${CMAKE_BINARY_DIR}/ovix-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Man pages, compressed as Debian's policy asks (gzip -9n: no name or time stamp inside, so the
# same page always makes the same bytes). man reads them either way. Each goes with its program.
set(OVIX_MAN_PAGES tarvik.1:tools ovixctl.1:tools ovix-session.1:demo ovix-stub.1:demo
  ovix-demo.1:demo ovix-idl.1:dev ovix.7:dev ovix-servicemanager.8:daemon)
set(OVIX_COMPRESSED_MAN_PAGES)
foreach(entry ${OVIX_MAN_PAGES})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/man/${page}
            ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${page}
    VERBATIM)
  list(APPEND OVIX_COMPRESSED_MAN_PAGES ${compressed})
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${OVIX_COMPRESSED_MAN_PAGES})

# What a service author reads beside ovix(7): definition files and the code made from them, and
# the example that page builds, which builds from this folder as from the source tree.
install(FILES docs/interfaces.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libovix-dev COMPONENT dev)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libovix-dev/examples
  COMPONENT dev)

install(FILES packaging/completion/tarvik packaging/completion/ovixctl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)

# The manager's units. The system's socket is made by systemd as root, and the manager runs as
# its own user, _ovix, in a locked-down unit; the unit reads its options from an environment file,
# so --allow-uid and --limit are set without editing it. The package enables and starts the
# socket; `cmake --install` only installs it (`systemctl enable --now ovix-servicemanager.socket`
# after `systemd-sysusers`). A user's own manager is a pair of user units, installed and not
# enabled: `systemctl --user enable --now ovix-servicemanager.socket`.
set(OVIX_SERVICEMANAGER_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/ovix-servicemanager)
configure_file(packaging/systemd/ovix-servicemanager.service.in
  ${CMAKE_BINARY_DIR}/ovix-servicemanager.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ovix-servicemanager.service
  packaging/systemd/ovix-servicemanager.socket DESTINATION lib/systemd/system COMPONENT daemon)
configure_file(packaging/systemd/user/ovix-servicemanager.service.in
  ${CMAKE_BINARY_DIR}/user/ovix-servicemanager.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/user/ovix-servicemanager.service
  packaging/systemd/user/ovix-servicemanager.socket DESTINATION lib/systemd/user COMPONENT daemon)
install(FILES packaging/systemd/ovix-servicemanager.sysusers DESTINATION lib/sysusers.d
  RENAME ovix-servicemanager.conf COMPONENT daemon)
install(FILES packaging/systemd/ovix-servicemanager.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ovix-servicemanager COMPONENT daemon)

# What Debian asks of every package: the licence in machine-readable form and the changelog in
# /usr/share/doc/PACKAGE, and the lintian overrides with their reasons, where a package has any.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian.gz)

set(OVIX_DEBIAN_VERSION ${PROJECT_VERSION}-1)  # packaging/debian/changelog says the same
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev daemon tools demo)
set(CPACK_PACKAGE_VENDOR "The tarvik developers")
set(CPACK_PACKAGE_CONTACT "tarvik developers <tarvik-dev@lists.tarvik.dev>")
set(CPACK_DEBIAN_PACKAGE_SOURCE tarvik)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The library's dependencies are found by dpkg-shlibdeps; the programs are linked statically and
# have none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

foreach(entry "lib:libovix0" "dev:libovix-dev" "daemon:ovix-servicemanager" "tools:tarvik"
              "demo:ovix-demo")
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION utils)
  install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/debian/${package}/lintian-overrides)
    install(FILES packaging/debian/${package}/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component})
  endif()
endforeach()

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIB_DESCRIPTION "Ovix IPC platform: shared library
libovix is the library that services and clients of the Ovix IPC platform
link: parcels, binders, the service manager's client and service hosts.
This package holds the shared library libovix.so.0.")
# shlibs, so that what links libovix.so.0 depends on this package, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only libovix0 has a shared library
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libovix0/triggers)
# CPack writes maintainer scripts that run ldconfig themselves for a package with a shared
# library; the trigger does that job, so they are taken out again once the packages are made.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/finish-packages.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Ovix IPC platform: development files
The headers of libovix, its static archive and the link to its shared
library, the CMake package (find_package(ovix): ovix::ovix, ovix::ovix_static,
ovix_add_interface) and the pkg-config files (ovix, ovix-static), and
ovix-idl, which writes C++ from interface definition files. ovix(7) tells how
to write services and clients; interfaces.md and examples/ in
/usr/share/doc/libovix-dev tell of definition files and the code made of them.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libovix0 (= ${OVIX_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "g++ (>= 4:12), pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake (>= 3.25)")

set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "Ovix IPC platform: the service manager
ovix-servicemanager keeps the names of the services of the Ovix IPC platform
and connects the clients that look them up to the hosts that serve them.
systemd starts it when the first program connects to /run/ovix/servicemanager;
it runs as its own user, _ovix. A user's own manager is a pair of user units.")
# The manager's user is made from its sysusers.d file, by whichever package brings
# systemd-sysusers.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# The environment file is the administrator's: dpkg keeps their edits on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${OVIX_SERVICEMANAGER_DEFAULTS}\n")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/ovix-servicemanager/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/ovix-servicemanager/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/ovix-servicemanager/postrm)

set(CPACK_COMPONENT_TOOLS_DESCRIPTION "service manager inspection tools for the Ovix IPC platform
tarvik lists, checks and calls the services registered with the Ovix service
manager. ovixctl does the same for scripts and people, with typed arguments,
calls by method name, JSON output, waiting for and watching registrations,
and round-trip times.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "ovix-servicemanager, bash-completion")

set(CPACK_COMPONENT_DEMO_DESCRIPTION "demo services and sessions for the Ovix IPC platform
ovix-session runs a command against a private Ovix service manager, with the
demo services when asked; ovix-demo serves them (a counter, an echo, a
greeter, an activity manager); ovix-stub serves a named service that answers
every call.")
# ovix-session starts the manager this package's programs were built with.
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "ovix-servicemanager (= ${OVIX_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEMO_PACKAGE_RECOMMENDS "tarvik")

set(CPACK_GENERATOR DEB)
include(CPack)
