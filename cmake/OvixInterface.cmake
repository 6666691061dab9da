# ovix_add_interface(TARGET FILE...): C++ for interface definition files, made at build time.
#
# For each FILE (NAME.ovi), ovix-idl writes NAME.h and NAME.cpp into a folder of the build; the
# sources are added to TARGET, the folder to its include path (so its code includes "NAME.h"), and
# the Ovix library to what it links. A change to a file makes its code again. The code names FILE
# by its path from TARGET's source folder (from its build folder, for a FILE made in the build),
# so that it is the same from any checkout.
#
#   find_package(ovix REQUIRED)
#   add_executable(counter-service main.cpp)
#   ovix_add_interface(counter-service counter.ovi)
function(ovix_add_interface target)
  if(NOT ARGN)
    message(FATAL_ERROR "ovix_add_interface(${target}): no definition file")
  endif()
  get_property(generator GLOBAL PROPERTY OVIX_IDL_COMMAND)
  get_property(library GLOBAL PROPERTY OVIX_IDL_LIBRARY)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/ovix_interfaces/${target})
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME_WE)
    set(base ${source_dir})
    cmake_path(IS_PREFIX binary_dir "${path}" NORMALIZE made_in_build)
    if(made_in_build)
      set(base ${binary_dir})
    endif()
    file(RELATIVE_PATH relative "${base}" "${path}")
    add_custom_command(
      OUTPUT ${folder}/${name}.h ${folder}/${name}.cpp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${generator} --cpp ${folder} ${relative}
      WORKING_DIRECTORY ${base}
      DEPENDS ${path} ${generator}
      COMMENT "Generating C++ for the interfaces of ${file}"
      VERBATIM)
    target_sources(${target} PRIVATE ${folder}/${name}.h ${folder}/${name}.cpp)
  endforeach()
  target_include_directories(${target} PUBLIC ${folder})
  target_link_libraries(${target} PUBLIC ${library})
endfunction()
