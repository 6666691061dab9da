# What `cmake --install` puts where, and the Debian package made of it (`cpack -G DEB`).

install(TARGETS tarvik ovix-session ovix-stub ovix-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ovix)
configure_file(${PROJECT_SOURCE_DIR}/packaging/ovix.pc.in ${CMAKE_BINARY_DIR}/ovix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ovix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES packaging/man/tarvik.1 packaging/man/ovix-session.1 packaging/man/ovix-stub.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/man/ovix-servicemanager.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/completion/tarvik
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# Installed, not enabled: `systemctl enable --now ovix-servicemanager.socket` turns it on.
configure_file(packaging/systemd/ovix-servicemanager.service.in
  ${CMAKE_BINARY_DIR}/ovix-servicemanager.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ovix-servicemanager.service
  packaging/systemd/ovix-servicemanager.socket DESTINATION lib/systemd/system)

set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR "The tarvik developers")
set(CPACK_PACKAGE_CONTACT "tarvik developers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "service manager inspection tool and the Ovix IPC platform it runs on")
set(CPACK_PACKAGE_DESCRIPTION
  "tarvik lists, checks and calls services registered with the Ovix service manager.\n\
The package also holds the Ovix platform: ovix-servicemanager, ovix-session,\n\
ovix-stub, the demo services, and libovix with its headers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The programs are linked statically; the library is a static archive for C++ builds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, man-db")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++ (>= 4:12), cmake (>= 3.25), pkg-config")
set(CPACK_GENERATOR DEB)
include(CPack)
