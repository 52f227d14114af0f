# Writes qel_package.pc, to be installed into <libdir>/pkgconfig. The prefix is found from the
# file's own directory, so that `cmake --install --prefix` anywhere gives a working file. A
# static library adds what its code needs from zstd and OpenSSL, and the definition that the
# CMake target carries too; a shared library has linked those itself.
function(qel_package_pkg_config_file output library_type)
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${pc_dir}")
    set(QEL_PACKAGE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}/${pc_dir}"
               OUTPUT_VARIABLE to_prefix)
    set(QEL_PACKAGE_PC_PREFIX "\${pcfiledir}/${to_prefix}")
  endif()
  foreach(dir IN ITEMS INCLUDEDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(QEL_PACKAGE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(QEL_PACKAGE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(QEL_PACKAGE_PC_REQUIRES_PRIVATE "")
  set(QEL_PACKAGE_PC_CFLAGS "")
  if(library_type STREQUAL "STATIC_LIBRARY")
    set(QEL_PACKAGE_PC_REQUIRES_PRIVATE "libzstd libcrypto")
    set(QEL_PACKAGE_PC_CFLAGS " -DQEL_PACKAGE_STATIC_DEFINE")
  endif()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qel_package.pc.in" "${output}" @ONLY)
endfunction()
