# Windows: the installed programs carry the DLLs they load (Qt's and the compiler's runtime)
# and the plugins Qt loads, found by what the programs import, since Qt 6.4 has no windeployqt
# for a cross build; and an NSIS installer for x86-64.

# Where the imported DLLs are looked for: Qt's bin folder and, for a mingw build, the
# compiler's runtime (libstdc++, libgcc, winpthread).
get_target_property(_kv_qtcore Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT _kv_qtcore)
  get_target_property(_kv_qtcore Qt6::Core LOCATION)
endif()
get_filename_component(_kv_qtbin "${_kv_qtcore}" DIRECTORY)
get_filename_component(_kv_qtprefix "${_kv_qtbin}" DIRECTORY)
set(KV5826R_WINDOWS_DLL_DIRS "${_kv_qtbin}")
if(MINGW OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(_kv_dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_kv_dll} OUTPUT_VARIABLE _kv_path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${_kv_path}")
      get_filename_component(_kv_path "${_kv_path}" DIRECTORY)
      get_filename_component(_kv_path "${_kv_path}" REALPATH)
      list(APPEND KV5826R_WINDOWS_DLL_DIRS "${_kv_path}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES KV5826R_WINDOWS_DLL_DIRS)
# The tests run under wine with these on WINEPATH (tests/CMakeLists.txt); ';' escaped for a
# test's ENVIRONMENT.
string(REPLACE ";" "\\;" KV5826R_WINDOWS_DLL_PATH "${KV5826R_WINDOWS_DLL_DIRS}")

find_program(KV5826R_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump objdump)
set(_kv_programs kv5826r kv5826r-cli)
if(TARGET kv5826r-sim)
  list(APPEND _kv_programs kv5826r-sim)
endif()
set(_kv_files "")
foreach(_kv_p IN LISTS _kv_programs)
  list(APPEND _kv_files "$<TARGET_FILE:${_kv_p}>")
endforeach()
# The platform plugin and the native style, beside the program in the folders Qt looks in.
set(_kv_plugins "${_kv_qtprefix}/plugins/platforms/qwindows.dll" "${_kv_qtprefix}/plugins/styles/qwindowsvistastyle.dll")
install(FILES "${_kv_qtprefix}/plugins/platforms/qwindows.dll" DESTINATION ${CMAKE_INSTALL_BINDIR}/platforms)
if(EXISTS "${_kv_qtprefix}/plugins/styles/qwindowsvistastyle.dll")
  install(FILES "${_kv_qtprefix}/plugins/styles/qwindowsvistastyle.dll" DESTINATION ${CMAKE_INSTALL_BINDIR}/styles)
endif()
install(CODE "
  set(KV_OBJDUMP \"${KV5826R_OBJDUMP}\")
  set(KV_DIRS \"${KV5826R_WINDOWS_DLL_DIRS}\")
  set(KV_FILES \"${_kv_files};${_kv_plugins}\")
  set(KV_DEST \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/deploydlls.cmake\")")

# The licence of the programs, and those of what ships with them (tools/windows/build.sh
# gathers them from the sources it built).
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION licenses RENAME kv5826r.LICENSE.txt)
if(KV5826R_WINDOWS_NOTICES)
  install(DIRECTORY "${KV5826R_WINDOWS_NOTICES}/" DESTINATION licenses)
endif()

set(CPACK_GENERATOR NSIS)
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY kv5826r)
set(CPACK_NSIS_PACKAGE_NAME "kv5826r ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "kv5826r ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_EXECUTABLES kv5826r "kv5826r")
# A 64-bit installer: wine64 (and a 64-bit Windows without its 32-bit part) runs it.
# One argument: cpack splits the command at unescaped spaces, and writes the value into
# CPackConfig.cmake unescaped, which reads it once more: hence four backslashes for one.
set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS "-XTarget\\\\ amd64-unicode")
