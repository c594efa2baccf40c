# The installed tree: its folders (relative to the prefix, as GNUInstallDirs gives them) and the
# run paths that let it be moved as a whole.
#
#   bin/                                 ozra-host, elta-sim, track-map, event-view
#   <libdir>/libozra-host.so.<major>     the host library (and the .so link to build against it)
#   <libdir>/ozra/modules/               the plug-ins: ozra-host's default plug-in folder
#   <libdir>/ozra/ffmpeg/                the FFmpeg libraries the build used, with their licence
#                                        files, when they are not the system's (OZRA_BUNDLE_FFMPEG)
#   include/ozra/                        the plug-in contract's headers
#   <libdir>/pkgconfig/ozra-plugin.pc, <libdir>/cmake/Ozra/   the plug-in kit
#   share/ozra/                          elta.lua and the kit's export map
#   share/doc/ozra/examples/             the examples, hello-plugin among them
#
# Programs find the host library and FFmpeg through $ORIGIN-relative run paths, and ozra-host
# finds its plug-ins relative to itself, so nothing installed names the prefix it was built for.
#
# Every folder here follows CMAKE_INSTALL_PREFIX when it changes in an existing build tree (make
# install PREFIX=... after a make): they derive from GNUInstallDirs' folders, which follow it
# (the libdir is lib for /usr/local and /opt/..., lib/<multiarch> for /usr on Debian; the full
# sysconfdir /etc for /usr, /etc/opt/X for /opt/X), and none is cached unless the user set it.

include_guard(GLOBAL)

# GNUInstallDirs moves the libdir to the new prefix's default when the prefix changes and the
# libdir holds the old prefix's default, even when the user has just given that value with -D. A
# libdir is the user's when it was there before the first configure, differs from what the last
# configure left, or comes with -DOZRA_LIBDIR_GIVEN=ON (the Makefile adds it when CMAKE_ARGS sets
# the libdir: make install PREFIX=/usr CMAKE_ARGS=-DCMAKE_INSTALL_LIBDIR=lib after a make); from
# then on it stays through a change of prefix, until -U CMAKE_INSTALL_LIBDIR drops it.
# OZRA_LIBDIR_GIVEN holds for the one configure that it comes with.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(OZRA_LIBDIR_IS_USERS OFF CACHE INTERNAL "whether the user set CMAKE_INSTALL_LIBDIR")
elseif(OZRA_LIBDIR_GIVEN OR NOT DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX}
       OR (DEFINED CACHE{OZRA_LAST_LIBDIR} AND NOT CMAKE_INSTALL_LIBDIR STREQUAL OZRA_LAST_LIBDIR))
  set(OZRA_LIBDIR_IS_USERS ON CACHE INTERNAL "whether the user set CMAKE_INSTALL_LIBDIR")
endif()
unset(OZRA_LIBDIR_GIVEN CACHE)
if(OZRA_LIBDIR_IS_USERS)
  set(_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL
      "CMAKE_INSTALL_PREFIX during last run")
endif()
include(GNUInstallDirs)
set(OZRA_LAST_LIBDIR "${CMAKE_INSTALL_LIBDIR}" CACHE INTERNAL "the libdir of the last configure")

set(OZRA_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/ozra)
set(OZRA_INSTALL_MODULESDIR ${OZRA_INSTALL_PKGLIBDIR}/modules)
set(OZRA_INSTALL_FFMPEGDIR ${OZRA_INSTALL_PKGLIBDIR}/ffmpeg)
set(OZRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ozra)
set(OZRA_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(OZRA_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/ozra)
set(OZRA_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/doc/ozra/examples)

# Wireshark's Lua plug-in folder: <libdir>/wireshark/plugins, following the prefix like the folders
# above, unless -DOZRA_INSTALL_WIRESHARKDIR=... names one (relative to the prefix, or absolute).
# The cache holds only what the user set: a value computed from the libdir of the first configure
# would stay behind when the prefix changes. A tree configured before this rule holds such a
# computed value (one of the libdirs GNUInstallDirs gives); it is dropped once.
set(_ozra_wireshark_help
    "where Wireshark loads Lua plug-ins from, relative to the prefix (empty: <libdir>/wireshark/plugins)")
get_property(_ozra_wireshark_old_help CACHE OZRA_INSTALL_WIRESHARKDIR PROPERTY HELPSTRING)
if(_ozra_wireshark_old_help STREQUAL "where Wireshark loads system-wide Lua plug-ins from, relative to the prefix"
   AND OZRA_INSTALL_WIRESHARKDIR MATCHES "^lib(64|/${CMAKE_LIBRARY_ARCHITECTURE})?/wireshark/plugins$")
  set_property(CACHE OZRA_INSTALL_WIRESHARKDIR PROPERTY VALUE "")
endif()
set(OZRA_INSTALL_WIRESHARKDIR "" CACHE STRING "${_ozra_wireshark_help}")
set_property(CACHE OZRA_INSTALL_WIRESHARKDIR PROPERTY HELPSTRING "${_ozra_wireshark_help}")
if(NOT OZRA_INSTALL_WIRESHARKDIR)
  set(OZRA_INSTALL_WIRESHARKDIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
endif()

# An FFmpeg of the system is the system's to provide; any other (the bootstrap's cache prefix)
# goes into the installed tree.
if(OZRA_FFMPEG_IS_SYSTEM)
  set(_ozra_bundle_default OFF)
else()
  set(_ozra_bundle_default ON)
endif()
option(OZRA_BUNDLE_FFMPEG "install the FFmpeg libraries of the build into <libdir>/ozra/ffmpeg"
       ${_ozra_bundle_default})

# Run paths of the installed files, relative to the file itself. Installed files are relinked with
# them rather than edited in place: in-place editing needs the build tree's run paths padded with
# empty entries, which the loader takes for the current folder.
set(CMAKE_NO_BUILTIN_CHRPATH ON)
file(RELATIVE_PATH _ozra_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(OZRA_PROGRAM_INSTALL_RPATH "$ORIGIN/${_ozra_bin_to_lib}")
set(OZRA_LIBRARY_INSTALL_RPATH "")
if(OZRA_BUNDLE_FFMPEG)
  list(APPEND OZRA_PROGRAM_INSTALL_RPATH "$ORIGIN/${_ozra_bin_to_lib}/ozra/ffmpeg")
  set(OZRA_LIBRARY_INSTALL_RPATH "$ORIGIN/ozra/ffmpeg")
endif()

# ozra-host's default plug-in folder, relative to the folder of the program.
file(RELATIVE_PATH OZRA_MODULES_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/ozra/modules)
