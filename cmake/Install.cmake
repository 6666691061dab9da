# What `cmake --install` puts where, and the Debian package made of it (`cpack -G DEB`).

install(TARGETS tarvik ovixctl ovix-session ovix-stub ovix-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The interface generator goes in the CMake package too, for ovix_add_interface.
install(TARGETS ovix-idl EXPORT ovixTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ovix-servicemanager RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The library, its public headers, and the two ways other builds find it.
install(TARGETS ovix EXPORT ovixTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ovix/include/ovix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ovixTargets NAMESPACE ovix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/ovixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ovixConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ovixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ovixConfig.cmake ${CMAKE_BINARY_DIR}/ovixConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/OvixInterface.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix)
configure_file(${PROJECT_SOURCE_DIR}/packaging/ovix.pc.in ${CMAKE_BINARY_DIR}/ovix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ovix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages, compressed as Debian's policy asks (gzip -9n: no name or time stamp inside, so the
# same page always makes the same bytes). man reads them either way.
set(OVIX_MAN_PAGES tarvik.1 ovixctl.1 ovix-session.1 ovix-stub.1 ovix-demo.1 ovix-idl.1 ovix.7
  ovix-servicemanager.8)
set(OVIX_COMPRESSED_MAN_PAGES)
foreach(page ${OVIX_MAN_PAGES})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/man/${page}
            ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${page}
    VERBATIM)
  list(APPEND OVIX_COMPRESSED_MAN_PAGES ${compressed})
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${OVIX_COMPRESSED_MAN_PAGES})

install(FILES packaging/completion/tarvik packaging/completion/ovixctl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The manager's unit reads its options from an environment file, so --allow-uid and --limit are
# set without editing the unit. Installed, not enabled: `systemctl enable --now
# ovix-servicemanager.socket` turns it on.
set(OVIX_SERVICEMANAGER_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/ovix-servicemanager)
configure_file(packaging/systemd/ovix-servicemanager.service.in
  ${CMAKE_BINARY_DIR}/ovix-servicemanager.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ovix-servicemanager.service
  packaging/systemd/ovix-servicemanager.socket DESTINATION lib/systemd/system)
install(FILES packaging/systemd/ovix-servicemanager.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ovix-servicemanager)

# What Debian asks of every package: the licence in machine-readable form, the changelog, and
# the lintian overrides with their reasons.
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvik)

set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR "The tarvik developers")
set(CPACK_PACKAGE_CONTACT "tarvik developers <tarvik-dev@lists.tarvik.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "service manager inspection tool and the Ovix IPC platform it runs on")
set(CPACK_PACKAGE_DESCRIPTION
  "tarvik lists, checks and calls the services registered with the Ovix\n\
service manager. The package also holds the Ovix platform: the daemon\n\
ovix-servicemanager, ovix-session, ovix-stub, the demo services, libovix\n\
with its headers for building services and clients, and ovix-idl, which\n\
writes their C++ from interface definition files.")
# The first packaging of this version; packaging/debian/changelog says the same.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# The programs are linked statically; the library is a static archive for C++ builds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, man-db")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++ (>= 4:12), cmake (>= 3.25), pkg-config")
# The environment file is the administrator's: dpkg keeps their edits on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${OVIX_SERVICEMANAGER_DEFAULTS}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
