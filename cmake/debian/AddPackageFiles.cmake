# Run by cpack after the install step and before the .deb is packed
# (CPACK_PRE_BUILD_SCRIPTS), inside the folder that becomes the package.
# Adds what Debian's policy asks of every package and `cmake --install`
# does not give, because an install under /usr/local wants none of it:
# the manual compressed, the copyright file and the changelog in
# /usr/share/doc/vantick. gzip -9n: the best compression, and no name or
# time stamp inside, so that the same sources give the same package.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/share/man/man1/vantick.1")
  message(FATAL_ERROR "the manual is not where the package is staged: ${root}/share/man/man1/vantick.1")
endif()

find_program(gzip_program gzip REQUIRED)
function(compress file)
  execute_process(COMMAND "${gzip_program}" -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file} (${result})")
  endif()
endfunction()

compress("${root}/share/man/man1/vantick.1")

set(documents "${root}/share/doc/vantick")
file(MAKE_DIRECTORY "${documents}")
file(COPY_FILE "${CPACK_VANTICK_DEBIAN_COPYRIGHT}" "${documents}/copyright")
# A version without a Debian revision is a native package, whose changelog
# is changelog.gz.
file(COPY_FILE "${CPACK_VANTICK_DEBIAN_CHANGELOG}" "${documents}/changelog")
compress("${documents}/changelog")
file(CHMOD_RECURSE "${documents}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
