# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS, with CPACK_PACKAGE_FILES):
# every member of each .deb and .ddeb (debian-binary, control.tar, data.tar) gets mode 0644 in
# its ar header. cpack takes those modes from its own files on disk, so the builder's umask
# (002 for many) would otherwise change the packages. The header is 60 bytes: name 16, time 12,
# owner 6, group 6, mode 8, size 10, "`\n".
find_program(KV5826R_DD dd REQUIRED)
foreach(_kv_pkg IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _kv_pkg MATCHES "\\.d?deb$")
    continue()
  endif()
  file(READ "${_kv_pkg}" _kv_magic LIMIT 8)
  if(NOT _kv_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${_kv_pkg}: not an ar archive")
  endif()
  set(_kv_mode_file "${_kv_pkg}.mode")
  file(WRITE "${_kv_mode_file}" "100644  ")
  file(SIZE "${_kv_pkg}" _kv_total)
  set(_kv_at 8)
  while(_kv_at LESS _kv_total)
    math(EXPR _kv_size_at "${_kv_at} + 48")
    file(READ "${_kv_pkg}" _kv_size OFFSET ${_kv_size_at} LIMIT 10)
    string(STRIP "${_kv_size}" _kv_size)
    if(NOT _kv_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${_kv_pkg}: no member size at byte ${_kv_size_at}")
    endif()
    math(EXPR _kv_mode_at "${_kv_at} + 40")
    execute_process(COMMAND ${KV5826R_DD} "of=${_kv_pkg}" bs=1 seek=${_kv_mode_at} conv=notrunc status=none
                    INPUT_FILE "${_kv_mode_file}" COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR _kv_at "${_kv_at} + 60 + ${_kv_size} + ${_kv_size} % 2")
  endwhile()
  file(REMOVE "${_kv_mode_file}")
endforeach()
