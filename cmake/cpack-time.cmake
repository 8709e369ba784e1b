# Read by cpack before it makes a package. The time stamps in the package
# are SOURCE_DATE_EPOCH when it is set; otherwise this sets it to the time of
# the last commit of the source tree, or, in a source tarball (no .git), to
# the time stored in cmake/source-date-epoch when the tarball was made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  find_program(KELVORN_GIT git)
  if(KELVORN_GIT AND EXISTS "${CPACK_KELVORN_SOURCE_DIR}/.git")
    execute_process(COMMAND "${KELVORN_GIT}" -C "${CPACK_KELVORN_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$" AND EXISTS "${CPACK_KELVORN_SOURCE_DIR}/cmake/source-date-epoch")
    file(STRINGS "${CPACK_KELVORN_SOURCE_DIR}/cmake/source-date-epoch" epoch LIMIT_COUNT 1)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "No commit time and no cmake/source-date-epoch: "
                    "the package gets today's time stamps")
  endif()
endif()
