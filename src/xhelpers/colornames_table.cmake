# Writes the colour name table of colornames.cpp from an X colour database
# (rgb.txt lines "red green blue name"; "!" starts a comment).
#   cmake -DINPUT=/etc/X11/rgb.txt -DOUTPUT=colornames_table.inc -P colornames_table.cmake
#
# The table is the classic database of 752 names that X servers answer
# LookupColor from. Debian's copy adds a colour of its own, which no server
# knows; it is left out, and the count is checked so that a changed database
# fails the build instead of changing the answers.
cmake_minimum_required(VERSION 3.25)

set(distributionOnly "DebianRed")
set(expectedCount 752)

file(STRINGS "${INPUT}" lines)
set(rows)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(!|$)")
    continue()
  endif()
  if(NOT line MATCHES "^[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+([^ \t].*[^ \t]|[^ \t])[ \t]*$")
    message(FATAL_ERROR "${INPUT}: unreadable line \"${line}\"")
  endif()
  set(red ${CMAKE_MATCH_1})
  set(green ${CMAKE_MATCH_2})
  set(blue ${CMAKE_MATCH_3})
  set(name "${CMAKE_MATCH_4}")
  if(name IN_LIST distributionOnly)
    continue()
  endif()
  if(red GREATER 255 OR green GREATER 255 OR blue GREATER 255)
    message(FATAL_ERROR "${INPUT}: component above 255 in \"${line}\"")
  endif()
  # The key is the lower-cased name; a tab, lower than any character of a
  # name, ends it so that a name sorts before its longer continuations.
  string(TOLOWER "${name}" key)
  list(APPEND rows "${key}\t${name}\t${red}\t${green}\t${blue}")
endforeach()

list(SORT rows COMPARE STRING)
list(LENGTH rows count)
if(NOT count EQUAL expectedCount)
  message(FATAL_ERROR "${INPUT}: ${count} colours, expected ${expectedCount}")
endif()

set(body "// Generated from ${INPUT} by colornames_table.cmake; do not edit.\n")
set(previous "")
foreach(row IN LISTS rows)
  string(REPLACE "\t" ";" fields "${row}")
  list(GET fields 0 key)
  list(GET fields 1 name)
  list(GET fields 2 red)
  list(GET fields 3 green)
  list(GET fields 4 blue)
  if(key STREQUAL previous)
    message(FATAL_ERROR "${INPUT}: \"${name}\" twice when case is ignored")
  endif()
  set(previous "${key}")
  string(APPEND body "{\"${name}\", ${red}, ${green}, ${blue}},\n")
endforeach()

# Only a changed table touches the file, so an unchanged one rebuilds nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${body}" @ONLY)
