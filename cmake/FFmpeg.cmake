# FFmpeg 7.1 or later for the host, its programs and tests, and headers for the plug-ins.
#
# Looks in the prefix that scripts/bootstrap installs into (OZRA_FFMPEG_PREFIX, by default
# $OZRA_CACHE/ffmpeg-7.1-v4 or $HOME/.cache/ozra/ffmpeg-7.1-v4) before the rest of pkg-config's path,
# so an FFmpeg >= 7.1 of the system is taken when the prefix is absent. Provides:
#   ozra::ffmpeg          libavformat, libavcodec, libavutil, libswscale: include dirs and
#                         libraries (the build tree's run path to them is in CMAKE_BUILD_RPATH)
#   ozra::ffmpeg_headers  include dirs only, for the plug-ins, which resolve FFmpeg's symbols
#                         from the process that loads them
#   ozra_link_ffmpeg_whole(target [PRIVATE|PUBLIC|INTERFACE])
#                         links the four libraries even where the target's own code calls none of
#                         them, so that the process that loads the plug-ins has them all
# and sets OZRA_FFMPEG_VERSION (the release, e.g. 7.1.5), OZRA_FFMPEG_LIBDIR and
# OZRA_FFMPEG_IS_SYSTEM (ON when the libraries are in the system's own library folders).

include_guard(GLOBAL)

if(DEFINED ENV{OZRA_CACHE} AND NOT "$ENV{OZRA_CACHE}" STREQUAL "")
  set(_ozra_ffmpeg_default_prefix "$ENV{OZRA_CACHE}/ffmpeg-7.1-v4")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_ozra_ffmpeg_default_prefix "$ENV{HOME}/.cache/ozra/ffmpeg-7.1-v4")
else()
  set(_ozra_ffmpeg_default_prefix "/root/.cache/ozra/ffmpeg-7.1-v4")
endif()
set(OZRA_FFMPEG_PREFIX "${_ozra_ffmpeg_default_prefix}" CACHE PATH
    "FFmpeg 7.1 prefix that scripts/bootstrap installs into")

# libav* versions of FFmpeg 7.1.0.
set(_ozra_ffmpeg_min_avformat 61.7.100)
set(_ozra_ffmpeg_min_avcodec 61.19.100)
set(_ozra_ffmpeg_min_avutil 59.39.100)
set(_ozra_ffmpeg_min_swscale 8.3.100)

find_package(PkgConfig REQUIRED)

set(_ozra_saved_pkg_config_path "$ENV{PKG_CONFIG_PATH}")
if(EXISTS "${OZRA_FFMPEG_PREFIX}/lib/pkgconfig/libavformat.pc")
  if(_ozra_saved_pkg_config_path STREQUAL "")
    set(ENV{PKG_CONFIG_PATH} "${OZRA_FFMPEG_PREFIX}/lib/pkgconfig")
  else()
    set(ENV{PKG_CONFIG_PATH} "${OZRA_FFMPEG_PREFIX}/lib/pkgconfig:${_ozra_saved_pkg_config_path}")
  endif()
endif()
# Search again on every configure: the prefix or the system's FFmpeg may have changed since.
unset(__pkg_config_checked_OZRA_LIBAV CACHE)
pkg_check_modules(OZRA_LIBAV QUIET libavformat libavcodec libavutil libswscale)
set(ENV{PKG_CONFIG_PATH} "${_ozra_saved_pkg_config_path}")

if(NOT OZRA_LIBAV_FOUND)
  message(FATAL_ERROR
    "FFmpeg 7.1 or later (libavformat, libavcodec, libavutil, libswscale) was not found, neither "
    "in ${OZRA_FFMPEG_PREFIX} nor by pkg-config. Run scripts/bootstrap (make does) to build it "
    "into that prefix, or pass -DOZRA_FFMPEG_PREFIX=<prefix of an FFmpeg >= 7.1>.")
endif()

foreach(_lib avformat avcodec avutil swscale)
  set(_have "${OZRA_LIBAV_lib${_lib}_VERSION}")
  if(_have VERSION_LESS _ozra_ffmpeg_min_${_lib})
    message(FATAL_ERROR
      "FFmpeg is too old: lib${_lib} ${_have} (in ${OZRA_LIBAV_lib${_lib}_LIBDIR}) is older than "
      "${_ozra_ffmpeg_min_${_lib}}, the version of FFmpeg 7.1. The project needs FFmpeg 7.1 or "
      "later: run scripts/bootstrap, which builds it into ${OZRA_FFMPEG_PREFIX}.")
  endif()
endforeach()

set(OZRA_FFMPEG_LIBDIR "${OZRA_LIBAV_libavformat_LIBDIR}")
set(OZRA_FFMPEG_VERSION "")
find_file(_ozra_ffversion_h libavutil/ffversion.h
          PATHS ${OZRA_LIBAV_INCLUDE_DIRS} ${OZRA_LIBAV_libavutil_INCLUDEDIR}
          NO_DEFAULT_PATH NO_CACHE)
if(_ozra_ffversion_h)
  file(STRINGS "${_ozra_ffversion_h}" _line REGEX "^#define FFMPEG_VERSION ")
  string(REGEX REPLACE "^#define FFMPEG_VERSION \"n?([^\"]*)\".*" "\\1" OZRA_FFMPEG_VERSION "${_line}")
endif()
message(STATUS "FFmpeg ${OZRA_FFMPEG_VERSION} (libavformat ${OZRA_LIBAV_libavformat_VERSION}, "
               "libavcodec ${OZRA_LIBAV_libavcodec_VERSION}) in ${OZRA_FFMPEG_LIBDIR}")

# The include dirs that pkg-config reports; for an FFmpeg in /usr/include that list is empty.
set(_ozra_ffmpeg_includes ${OZRA_LIBAV_INCLUDE_DIRS})
list(REMOVE_DUPLICATES _ozra_ffmpeg_includes)

if(NOT TARGET ozra::ffmpeg_headers)
  add_library(ozra::ffmpeg_headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(ozra::ffmpeg_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_ozra_ffmpeg_includes}")
endif()

# Programs and libraries that link FFmpeg find it at run time through their run path in the build
# tree (every target's: CMake replaces it with the target's INSTALL_RPATH when installing); FFmpeg's
# own libraries carry a run path of their own folder ($ORIGIN, set when bootstrap builds them).
set(OZRA_FFMPEG_IS_SYSTEM OFF)
if(OZRA_FFMPEG_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(OZRA_FFMPEG_IS_SYSTEM ON)
else()
  list(APPEND CMAKE_BUILD_RPATH "${OZRA_FFMPEG_LIBDIR}")
endif()
if(NOT TARGET ozra::ffmpeg)
  add_library(ozra::ffmpeg INTERFACE IMPORTED GLOBAL)
  set_target_properties(ozra::ffmpeg PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_ozra_ffmpeg_includes}"
    INTERFACE_LINK_LIBRARIES "${OZRA_LIBAV_LINK_LIBRARIES}")
endif()

# A link feature that records every library of its list as needed, whatever --as-needed says.
set(CMAKE_LINK_LIBRARY_USING_OZRA_NO_AS_NEEDED
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_OZRA_NO_AS_NEEDED_SUPPORTED TRUE)

function(ozra_link_ffmpeg_whole target)
  set(scope PRIVATE)
  if(ARGC GREATER 1)
    set(scope "${ARGV1}")
  endif()
  get_target_property(includes ozra::ffmpeg INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(libs ozra::ffmpeg INTERFACE_LINK_LIBRARIES)
  if(includes)
    target_include_directories(${target} ${scope} ${includes})
  endif()
  target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:OZRA_NO_AS_NEEDED,${libs}>")
endfunction()
