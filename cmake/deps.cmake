# Fetches the two third-party sources the image is built from and extracts
# only the files we compile:
#   XZ Embedded  from the busybox source tarball (archival/libarchive/unxz/)
#   libfdt       from the device-tree-compiler source tarball (libfdt/)
# Both tarballs come from the Debian mirror this machine already uses and are
# checked against the SHA256 hashes below (taken from the suites' Sources
# indices). Nothing is copied into the repository.
#
# Results (set as cache variables, so the ARM sub-build can be handed them):
#   QUORV_XZ_DIR      directory with xz.h, xz_private.h, xz_dec_*.c ...
#   QUORV_LIBFDT_DIR  directory with libfdt.h, fdt.c, fdt_ro.c ...
#
# Re-running is cheap: a stamp holding the tarball hash marks a finished
# extraction and skips both download and extraction.

set(QUORV_DEPS_DIR "${CMAKE_BINARY_DIR}/deps")
set(QUORV_DEPS_DOWNLOAD_DIR "${QUORV_DEPS_DIR}/downloads")

# Debian mirror base (".../debian"). Read from apt's own source list unless
# the user names one.
set(QUORV_DEBIAN_MIRROR "" CACHE STRING
    "Debian mirror base URL for dependency tarballs (empty: read from apt sources)")

function(_quorv_find_debian_mirror out)
  if(QUORV_DEBIAN_MIRROR)
    set(${out} "${QUORV_DEBIAN_MIRROR}" PARENT_SCOPE)
    return()
  endif()
  # Every file apt itself reads: sources.list and each *.list and *.sources of sources.list.d
  # (installed systems often keep the mirror in a file of their own there).
  file(GLOB listed_parts LIST_DIRECTORIES false
       /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  list(SORT listed_parts)
  set(candidates "")
  foreach(f /etc/apt/sources.list ${listed_parts})
    if(EXISTS "${f}")
      file(STRINGS "${f}" lines)
      foreach(line IN LISTS lines)
        # deb822 form: "URIs: http://host/debian"
        if(line MATCHES "^URIs:[ \t]*(.*)$")
          string(REPLACE " " ";" uris "${CMAKE_MATCH_1}")
          list(APPEND candidates ${uris})
        # one-line form: "deb [opts] http://host/debian suite comp"
        elseif(line MATCHES "^deb(-src)?[ \t]+(\\[[^]]*\\][ \t]+)?([^ \t]+)")
          list(APPEND candidates "${CMAKE_MATCH_3}")
        endif()
      endforeach()
    endif()
  endforeach()
  foreach(uri IN LISTS candidates)
    # The main archive, not debian-security or debian-ports.
    if(uri MATCHES "^(https?://.*/debian)/?$")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# _quorv_fetch_dep(NAME <label> POOL <pool path> FILE <tarball> SHA256 <hash>
#                  PREFIX <top dir in tarball> SUBDIR <dir inside it>
#                  FILES <names...> DEST <dir>)
function(_quorv_fetch_dep)
  cmake_parse_arguments(D "" "NAME;POOL;FILE;SHA256;PREFIX;SUBDIR;DEST" "FILES" ${ARGN})
  set(stamp "${D_DEST}/.quorv-extracted")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" done)
    string(STRIP "${done}" done)
    set(all_there TRUE)
    foreach(f IN LISTS D_FILES)
      if(NOT EXISTS "${D_DEST}/${f}")
        set(all_there FALSE)
      endif()
    endforeach()
    if(done STREQUAL "${D_SHA256}" AND all_there)
      return()
    endif()
  endif()

  file(MAKE_DIRECTORY "${QUORV_DEPS_DOWNLOAD_DIR}")
  set(tarball "${QUORV_DEPS_DOWNLOAD_DIR}/${D_FILE}")

  # A tarball placed by hand (or left by an earlier run) is used when its
  # hash is right; a wrong one is thrown away and fetched again.
  if(EXISTS "${tarball}")
    file(SHA256 "${tarball}" have)
    if(NOT have STREQUAL "${D_SHA256}")
      message(STATUS "${D_NAME}: ${tarball} has the wrong SHA256, fetching it again")
      file(REMOVE "${tarball}")
    endif()
  endif()

  if(NOT EXISTS "${tarball}")
    _quorv_find_debian_mirror(mirror)
    if(NOT mirror)
      message(FATAL_ERROR
        "${D_NAME}: no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d/.\n"
        "Configure with -DQUORV_DEBIAN_MIRROR=http://<mirror>/debian, or download\n"
        "  ${D_POOL}/${D_FILE}  (SHA256 ${D_SHA256})\n"
        "yourself and place it at\n  ${tarball}\nthen configure again.")
    endif()
    set(url "${mirror}/${D_POOL}/${D_FILE}")
    message(STATUS "${D_NAME}: downloading ${url}")
    execute_process(
      COMMAND /usr/lib/apt/apt-helper download-file "${url}" "${tarball}.part" "SHA256:${D_SHA256}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${tarball}.part")
      file(REMOVE "${tarball}.part")
      message(FATAL_ERROR
        "${D_NAME}: download of ${url} failed (exit ${rc}):\n${out}${err}\n"
        "Check the network and the mirror (-DQUORV_DEBIAN_MIRROR=http://<mirror>/debian),\n"
        "or download ${D_FILE} (SHA256 ${D_SHA256}) by other means and place it at\n"
        "  ${tarball}\nthen configure again.")
    endif()
    # apt-helper has checked the hash already; check again so a tool that
    # ignores the hash argument cannot slip a wrong file through.
    file(SHA256 "${tarball}.part" have)
    if(NOT have STREQUAL "${D_SHA256}")
      file(REMOVE "${tarball}.part")
      message(FATAL_ERROR "${D_NAME}: ${url} has SHA256 ${have}, expected ${D_SHA256}")
    endif()
    file(RENAME "${tarball}.part" "${tarball}")
  endif()

  set(patterns "")
  foreach(f IN LISTS D_FILES)
    list(APPEND patterns "${D_PREFIX}/${D_SUBDIR}/${f}")
  endforeach()
  set(tmp "${QUORV_DEPS_DIR}/.extract-${D_NAME}")
  file(REMOVE_RECURSE "${tmp}" "${D_DEST}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${tmp}" PATTERNS ${patterns})
  file(MAKE_DIRECTORY "${D_DEST}")
  foreach(f IN LISTS D_FILES)
    set(src "${tmp}/${D_PREFIX}/${D_SUBDIR}/${f}")
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "${D_NAME}: ${D_FILE} has no ${D_PREFIX}/${D_SUBDIR}/${f}")
    endif()
    file(RENAME "${src}" "${D_DEST}/${f}")
  endforeach()
  file(REMOVE_RECURSE "${tmp}")
  file(WRITE "${stamp}" "${D_SHA256}\n")
  message(STATUS "${D_NAME}: extracted into ${D_DEST}")
endfunction()

# XZ Embedded as carried by busybox 1.35.0 (bookworm). Its own xz_config.h is
# left out on purpose: decompress/xz_config.h takes its place.
_quorv_fetch_dep(
  NAME    xz-embedded
  POOL    pool/main/b/busybox
  FILE    busybox_1.35.0.orig.tar.bz2
  SHA256  faeeb244c35a348a334f4a59e44626ee870fb07b6884d68c10ae8bc19f83a694
  PREFIX  busybox-1.35.0
  SUBDIR  archival/libarchive/unxz
  FILES   README xz.h xz_private.h xz_stream.h xz_lzma2.h
          xz_dec_stream.c xz_dec_lzma2.c xz_dec_bcj.c
  DEST    "${QUORV_DEPS_DIR}/xz")

# libfdt from dtc 1.7.2 (the 1.6.1 tarball is not on the mirror).
_quorv_fetch_dep(
  NAME    libfdt
  POOL    pool/main/d/device-tree-compiler
  FILE    device-tree-compiler_1.7.2.orig.tar.xz
  SHA256  92d8ca769805ae1f176204230438fe52808f4e1c7944053c9eec0e649b237539
  PREFIX  dtc-1.7.2
  SUBDIR  libfdt
  FILES   fdt.h libfdt.h libfdt_env.h libfdt_internal.h
          fdt.c fdt_ro.c fdt_rw.c fdt_wip.c fdt_sw.c fdt_empty_tree.c
          fdt_addresses.c fdt_strerror.c fdt_check.c
  DEST    "${QUORV_DEPS_DIR}/libfdt")

set(QUORV_XZ_DIR "${QUORV_DEPS_DIR}/xz" CACHE PATH "XZ Embedded sources" FORCE)
set(QUORV_LIBFDT_DIR "${QUORV_DEPS_DIR}/libfdt" CACHE PATH "libfdt sources" FORCE)
