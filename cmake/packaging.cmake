# Install rules and the Debian package.
#
# Only the two programs and their manual pages are installed. Every rule here
# belongs to the "programs" component, and the package takes that component
# alone, so that install rules brought in by test or benchmark directories
# can never end up in it.

include(GNUInstallDirs)

install(TARGETS kelvorn drasket
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT programs)

# Debian wants manual pages compressed; gzip -n leaves out the name and time
# stamp, so that two builds of one source give the same package.
set(KELVORN_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/kelvorn.1
                      ${CMAKE_CURRENT_SOURCE_DIR}/docs/drasket.1)
find_program(KELVORN_GZIP gzip)
if(UNIX AND KELVORN_GZIP)
  set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  set(compressed_pages)
  foreach(page ${KELVORN_MAN_PAGES})
    get_filename_component(page_name ${page} NAME)
    add_custom_command(
      OUTPUT ${man_dir}/${page_name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${man_dir}/${page_name}
      COMMAND ${KELVORN_GZIP} -9 -n -f ${man_dir}/${page_name}
      DEPENDS ${page}
      COMMENT "Compressing manual page ${page_name}"
      VERBATIM)
    list(APPEND compressed_pages ${man_dir}/${page_name}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${compressed_pages}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT programs)
else()
  install(FILES ${KELVORN_MAN_PAGES}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT programs)
endif()

# ---- CPack ----
# The package version is the project's own; the title line the programs
# print keeps its own version text.
set(CPACK_PACKAGE_NAME kelvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvorn maintainers")
set(CPACK_PACKAGE_CONTACT "Kelvorn maintainers <maintainers@users.noreply.c-seed-7859e7d3.example>"
    CACHE STRING "Maintainer field of the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reversible IPS patching: back up and restore program files")
# Lines of the long description stay within the 80 columns that Debian asks.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "kelvorn is run before an IPS patch is applied to a program file. It writes\n"
       "an SPI patch which, applied to the patched file, puts the file's own bytes\n"
       "back. drasket then cuts a restored file back to the length stored at the\n"
       "end of the SPI patch, for IPS patches that make the file longer.")
set(CPACK_STRIP_FILES ON)

# Only the programs' component, whatever else has install rules.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};programs;/")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Directories in the archive get the usual rights whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT CPACK_GENERATOR)
  if(UNIX AND NOT APPLE)
    set(CPACK_GENERATOR DEB)
  else()
    set(CPACK_GENERATOR ZIP)
  endif()
endif()
include(CPack)
