# Install rules and the packages.
#
# Only the three programs, their manual pages and the documents a user needs
# are installed. These rules belong to the "programs" component (lintian's
# overrides, for the Debian package alone, to "debian"), and the packages
# take those components alone, so that install rules brought in by test or
# benchmark directories can never end up in them.
#
# On Linux: bin/, share/man/man1/ and share/doc/kelvorn/ (the copyright file
# in Debian's machine-readable format and changelog.gz, both made from the
# files at the top of the source tree). On Windows: the three .exe files,
# README.txt and LICENSE.txt side by side, with CR LF line ends.

include(GNUInstallDirs)
find_program(KELVORN_GZIP gzip)
set(CPACK_PACKAGE_CONTACT "Kelvorn maintainers <maintainers@users.noreply.c-seed-7859e7d3.example>"
    CACHE STRING "Maintainer field of the packages")

# Copies FILE to the build directory as NAME with CR LF line ends (OUT_VAR
# receives its path); @PROJECT_VERSION@ and the like are filled in.
function(kelvorn_text_file file name out_var)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/doc/${name})
  configure_file(${file} ${out} @ONLY NEWLINE_STYLE CRLF)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# Compresses FILE into the build directory as NAME.gz (OUT_VAR receives its
# path); gzip -n leaves out the name and time stamp, so that two builds of
# one source give the same bytes.
function(kelvorn_gzip_file file name out_var)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/doc/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${CMAKE_CURRENT_BINARY_DIR}/doc/${name}
    COMMAND ${KELVORN_GZIP} -9 -n -f ${CMAKE_CURRENT_BINARY_DIR}/doc/${name}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

if(WIN32)
  install(TARGETS kelvorn drasket ips-apply RUNTIME DESTINATION . COMPONENT programs)
  kelvorn_text_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/README.txt README.txt readme)
  kelvorn_text_file(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE LICENSE.txt licence)
  install(FILES ${readme} ${licence} DESTINATION . COMPONENT programs)
else()
  install(TARGETS kelvorn drasket ips-apply
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT programs)

  # The copyright file: the licence's copyright line and its permission text
  # under Debian's name for it, Expat.
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence_text}")
  if(NOT copyright_line)
    message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER'")
  endif()
  set(KELVORN_COPYRIGHT "${CMAKE_MATCH_1}")
  string(FIND "${licence_text}" "Permission is hereby granted" permission_at)
  string(SUBSTRING "${licence_text}" ${permission_at} -1 permission)
  string(STRIP "${permission}" permission)
  string(REPLACE "\n\n" "\n.\n" permission "${permission}")
  string(REPLACE "\n" "\n " KELVORN_LICENCE_BODY " ${permission}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright.in
                 ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright @ONLY)

  # Debian wants manual pages and changelogs compressed.
  set(KELVORN_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/kelvorn.1
                        ${CMAKE_CURRENT_SOURCE_DIR}/docs/drasket.1
                        ${CMAKE_CURRENT_SOURCE_DIR}/docs/ips-apply.1)
  if(KELVORN_GZIP)
    set(compressed_pages)
    foreach(page ${KELVORN_MAN_PAGES})
      get_filename_component(page_name ${page} NAME)
      kelvorn_gzip_file(${page} ${page_name} compressed)
      list(APPEND compressed_pages ${compressed})
    endforeach()
    # The changelog in Debian's format, which lintian reads.
    set(debian_changelog ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.debian)
    add_custom_command(
      OUTPUT ${debian_changelog}
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md
              -DOUT=${debian_changelog} -DPACKAGE=${PROJECT_NAME}
              -DMAINTAINER=${CPACK_PACKAGE_CONTACT}
              -P ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
      COMMENT "Writing the Debian changelog"
      VERBATIM)
    kelvorn_gzip_file(${debian_changelog} changelog changelog)
    add_custom_target(man_pages ALL DEPENDS ${compressed_pages} ${changelog})
    install(FILES ${compressed_pages}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT programs)
  else()
    set(changelog ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
    install(FILES ${KELVORN_MAN_PAGES}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT programs)
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT programs)

  # For the Debian package alone: lintian's notes on what it cannot know.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ${PROJECT_NAME}
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# ---- CPack ----
# The package version is the project's own; the title line the programs
# print keeps its own version text.
set(CPACK_PACKAGE_NAME kelvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvorn maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reversible IPS patching: back up, patch and restore program files")
# Lines of the long description stay within the 80 columns that Debian asks.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "kelvorn is run before an IPS patch is applied to a program file. It writes\n"
       "an SPI patch which, applied to the patched file, puts the file's own bytes\n"
       "back. ips-apply applies an IPS or SPI patch to a file, replacing it only\n"
       "with the complete result. drasket cuts a file restored by another patcher\n"
       "back to the length stored at the end of the SPI patch.")
set(CPACK_STRIP_FILES ON)

# Only the programs' component (and, for the Debian package, lintian's
# overrides), whatever else has install rules.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};programs;/")
if(UNIX)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Directories in the archive get the usual rights whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Time stamps in the packages: cpack takes SOURCE_DATE_EPOCH from the
# environment, and cmake/cpack-time.cmake sets it, when it is not given, to
# the time of the last commit (or, in a source tarball, the one stored in it).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-time.cmake)
set(CPACK_KELVORN_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# The source tarball of a release is made by packaging/source-tarball.sh
# from the files git holds. cpack's own source package, should it be used,
# leaves out what a work tree gathers besides.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" source_dir_pattern "${CMAKE_CURRENT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
    "^${source_dir_pattern}/\\.git"
    "^${source_dir_pattern}/(build|out|release)[^/]*/"
    "~$" "\\.sw[op]$" "\\.orig$" "\\.rej$" "/#[^/]*#$" "/\\.#")
# The values reach cpack as they are written here, backslashes and all.
set(CPACK_VERBATIM_VARIABLES ON)

if(NOT CPACK_GENERATOR)
  if(UNIX AND NOT APPLE)
    set(CPACK_GENERATOR DEB)
  else()
    set(CPACK_GENERATOR ZIP)
  endif()
endif()
include(CPack)
