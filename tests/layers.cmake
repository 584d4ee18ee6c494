# Run by ctest: the layers as the build holds them.
#  - No Qt Widgets or Gui and no window library on the link line of the programs in TARGETS
#    (the simulator, the companion, the tests and fuzz targets of the protocol), read from the
#    generated build files.
#  - No source of the protocol targets includes a header of this project outside them.
# Arguments: -DTARGETS=name=binarydir;... -DTOP=<top build dir> -DGENERATOR=<generator>
#            -DSOURCE_ROOT=<project source dir> -DSOURCES=<protocol sources>
cmake_minimum_required(VERSION 3.19)

set(failures "")

function(link_command target dir out)
  set(file "${dir}/CMakeFiles/${target}.dir/link.txt")
  if(EXISTS "${file}")
    file(READ "${file}" text)
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  if(EXISTS "${TOP}/build.ninja")
    file(READ "${TOP}/build.ninja" ninja)
    # The link statement of the target and the variables indented under it.
    string(REGEX MATCH "\nbuild [^\n]*: CXX_EXECUTABLE_LINKER__${target}_[^\n]*(\n  [^\n]*)*" text "${ninja}")
    if(text)
      set(${out} "${text}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()

foreach(pair IN LISTS TARGETS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 target)
  list(GET parts 1 dir)
  link_command(${target} "${dir}" cmd)
  if(cmd STREQUAL "")
    list(APPEND failures "no link command found for ${target} (generator ${GENERATOR})")
    continue()
  endif()
  if(NOT cmd MATCHES "Qt6Core|Qt6::Core|-lQt6Core")
    list(APPEND failures "${target}: link command not recognised (no Qt6Core in it)")
  endif()
  foreach(forbidden Qt6Widgets Qt6Gui libkv5826r_core)
    if(cmd MATCHES "${forbidden}")
      list(APPEND failures "${target} links ${forbidden}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES SOURCES)
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    set(path "${SOURCE_ROOT}/${header}")
    if(EXISTS "${path}" AND NOT path IN_LIST SOURCES)
      list(APPEND failures "${source} includes ${header}, which no protocol target holds")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layers broken:\n  ${text}")
endif()
list(LENGTH TARGETS n)
list(LENGTH SOURCES m)
message(STATUS "${n} programs without Widgets; ${m} protocol sources include only the protocol")
