# Writes CHANGELOG.md in the format of a Debian changelog, for the package's
# changelog.gz:
#
#   cmake -DIN=CHANGELOG.md -DOUT=changelog -DPACKAGE=kelvorn
#         -DMAINTAINER="Name <address>" -P debian-changelog.cmake
#
# "## VERSION - YYYY-MM-DD" starts an entry, "### Heading" becomes a line of
# its own, "- item" a "* item"; every other line is indented to match.

foreach(var IN ITEMS IN OUT PACKAGE MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian-changelog.cmake needs -D${var}=...")
  endif()
endforeach()

# "Wed, 23 Dec 2026 00:00:00 +0000" for 2026-12-23.
function(rfc2822_date year month day out_var)
  # Sakamoto's method for the day of the week, 0 for Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  math(EXPR day_number "${day}")
  set(${out_var} "${weekday_name}, ${day_number} ${month_name} ${year} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

# One list element per line; what would split or join elements is kept
# aside until the text is written.
file(READ "${IN}" content)
string(REPLACE ";" "@semicolon@" content "${content}")
string(REPLACE "[" "@open@" content "${content}")
string(REPLACE "]" "@close@" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(text "")
set(trailer "")
set(blank_pending OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][^ ]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(version "${CMAKE_MATCH_1}")
    rfc2822_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
    string(APPEND text "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
    set(blank_pending ON)
  elseif(trailer STREQUAL "")
    # The title above the first entry.
  elseif(line STREQUAL "")
    set(blank_pending ON)
  else()
    if(blank_pending)
      string(APPEND text "\n")
      set(blank_pending OFF)
    endif()
    if(line MATCHES "^### (.*)$")
      string(APPEND text "  ${CMAKE_MATCH_1}:\n")
    elseif(line MATCHES "^- (.*)$")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND text "  ${line}\n")
    endif()
  endif()
endforeach()
if(trailer STREQUAL "")
  message(FATAL_ERROR "${IN} has no entry \"## VERSION - YYYY-MM-DD\"")
endif()
string(REGEX REPLACE "\n+$" "\n" trailer "${trailer}")
set(text "${text}${trailer}")
string(REPLACE "@semicolon@" ";" text "${text}")
string(REPLACE "@open@" "[" text "${text}")
string(REPLACE "@close@" "]" text "${text}")
file(WRITE "${OUT}" "${text}")
