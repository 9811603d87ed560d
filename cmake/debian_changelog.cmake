# Writes a Debian changelog from CHANGELOG.md, run at build time with cmake -P:
#
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=name -DMAINTAINER="Name <address>"
#         -DOUTPUT=changelog -P cmake/debian_changelog.cmake
#
# CHANGELOG.md has one section a version, headed "## VERSION - YYYY-MM-DD", with
# paragraphs and "- " list items whose further lines are indented by two spaces. Each
# section becomes one entry of the Debian changelog, its items as "*" items, dated at
# midnight UTC of the day in its heading. Backquotes are dropped; anything before the
# first section is the file's own introduction and is left out, and so is a section
# headed "## Unreleased", which no package has yet.

foreach(name CHANGELOG PACKAGE MAINTAINER OUTPUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "debian_changelog.cmake needs -D${name}=...")
  endif()
endforeach()

set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# The date in the form of a Debian changelog's trailer line, for a day "YYYY-MM-DD".
function(changelog_date out day)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${day}")
  set(year ${CMAKE_MATCH_1})
  set(day_of_month ${CMAKE_MATCH_3})
  math(EXPR y "${year}")
  string(REGEX REPLACE "^0" "" m "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^0" "" d "${day_of_month}")
  # Days since 1970-01-01 by the civil calendar, counting years from March so that a
  # leap day falls at a year's end.
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ((${m} + 9) % 12) + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR weekday "(${days} + 4) % 7")  # 1970-01-01 was a Thursday
  math(EXPR month "${m} - 1")
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${month} month_name)
  set(${out} "${weekday_name}, ${day_of_month} ${month_name} ${year} 00:00:00 +0000"
      PARENT_SCOPE)
endfunction()

file(STRINGS ${CHANGELOG} lines ENCODING UTF-8)
set(text "")
set(trailer "")
set(entries 0)
set(unreleased FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "## Unreleased")
    if(entries GREATER 0)
      message(FATAL_ERROR "${CHANGELOG}: \"## Unreleased\" must come before every version")
    endif()
    set(unreleased TRUE)
    continue()
  endif()
  if(line MATCHES "^## ")
    set(unreleased FALSE)
    if(NOT line MATCHES "^## ([0-9][0-9A-Za-z.+~-]*) - ([0-9-]+)$")
      message(FATAL_ERROR "${CHANGELOG}: a section heading must read "
        "\"## VERSION - YYYY-MM-DD\": ${line}")
    endif()
    set(version ${CMAKE_MATCH_1})
    changelog_date(date ${CMAKE_MATCH_2})
    if(entries GREATER 0)
      string(APPEND text "${trailer}\n")
    endif()
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n")
    math(EXPR entries "${entries} + 1")
    set(blank FALSE)
    continue()
  endif()
  if(entries EQUAL 0 OR unreleased)
    continue()
  endif()
  string(REPLACE "`" "" line "${line}")
  if(line STREQUAL "")
    set(blank TRUE)
    continue()
  endif()
  if(blank AND NOT text MATCHES "\n\n$")
    string(APPEND text "\n")
  endif()
  set(blank FALSE)
  if(line MATCHES "^- (.*)$")
    set(line "  * ${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  (.*)$")
    set(line "    ${CMAKE_MATCH_1}")
  else()
    set(line "  ${line}")
  endif()
  string(LENGTH "${line}" length)
  if(length GREATER 80)
    message(FATAL_ERROR "${CHANGELOG}: a line is too long for a Debian changelog: ${line}")
  endif()
  string(APPEND text "${line}\n")
endforeach()
if(entries EQUAL 0)
  message(FATAL_ERROR "${CHANGELOG} has no section \"## VERSION - YYYY-MM-DD\"")
endif()
string(APPEND text "${trailer}")
file(WRITE ${OUTPUT} "${text}")
