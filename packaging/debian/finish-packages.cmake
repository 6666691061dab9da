# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS; CPACK_PACKAGE_FILES names
# them). CPack gives a package with a shared library a postinst and a postrm that run ldconfig;
# Debian does that through the ldconfig trigger, which libovix0 declares (libovix0/triggers), and
# lintian warns of maintainer scripts that call it. libovix0 is made again without them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libovix0_.*\\.deb$")
    continue()
  endif()
  get_filename_component(folder "${deb}" DIRECTORY)
  set(tree "${folder}/libovix0-tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    file(STRINGS "${tree}/DEBIAN/${script}" lines REGEX "[^ \t]")
    list(FILTER lines EXCLUDE REGEX "^#!|^set -e$|^if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then$|^\tldconfig$|^fi$")
    if(lines)
      message(FATAL_ERROR "${deb}: its ${script} does more than run ldconfig: ${lines}")
    endif()
    file(REMOVE "${tree}/DEBIAN/${script}")
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${deb}" OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
