# What `make install` and the Debian package install besides the built targets (those are
# installed where they are defined). One section per kind of file; destinations are those of
# cmake/OzraLayout.cmake.

include_guard(GLOBAL)

# --- the plug-in contract's headers -----------------------------------------------------------
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ozra DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# --- the Wireshark dissector: where Wireshark loads Lua plug-ins from, and with the project -----
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/elta.lua DESTINATION ${OZRA_INSTALL_WIRESHARKDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/elta.lua DESTINATION ${OZRA_INSTALL_DATADIR})

# --- the man pages: built by docs/ into build/man when scdoc is installed, NAME.SECTION each ---
foreach(page IN LISTS OZRA_MAN_PAGES)
  string(REGEX MATCH "[0-9]$" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# --- examples ---------------------------------------------------------------------------------
# The tree's demo configurations are written for the top of the tree, where make demo runs them.
# The installed ones are made from them: they name the files installed beside them and the
# installed programs by their full paths (under the prefix, never DESTDIR), so that they run from
# any folder, and their comments say so.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${OZRA_INSTALL_EXAMPLESDIR}
        PATTERN camera-demo.conf EXCLUDE PATTERN radar-demo.conf EXCLUDE)
cmake_path(ABSOLUTE_PATH OZRA_INSTALL_EXAMPLESDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} NORMALIZE
           OUTPUT_VARIABLE _ozra_examples_full)

# ozra_install_example(NAME FROM TO [FROM TO]...): installs build/examples/NAME, the tree's
# examples/NAME with each FROM replaced by its TO, in turn; a FROM missing from the text fails the
# configure, so the installed copy cannot silently keep a tree path.
function(ozra_install_example name)
  set(source ${CMAKE_SOURCE_DIR}/examples/${name})
  file(READ ${source} text)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "examples/${name} has no '${from}' to make the installed copy from: "
                          "cmake/OzraInstall.cmake must follow its text")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  file(WRITE ${CMAKE_BINARY_DIR}/examples/${name} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${CMAKE_BINARY_DIR}/examples/${name} DESTINATION ${OZRA_INSTALL_EXAMPLESDIR})
endfunction()

ozra_install_example(camera-demo.conf
  "Run from the top of the tree:" "Run from any folder:"
  "examples/camera-demo." "${_ozra_examples_full}/camera-demo.")
ozra_install_example(radar-demo.conf
  "Run from the top of the tree:" "Run from any folder:"
  "build/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/"
  "examples/radar-demo." "${_ozra_examples_full}/radar-demo.")

# --- the bundled FFmpeg -------------------------------------------------------------------------
# The four libraries under their SONAME (the real file and its link), with a run path to their own
# folder for each other, and the licence files that scripts/bootstrap keeps beside the build in
# <prefix>/share/doc/ffmpeg.
if(OZRA_BUNDLE_FFMPEG)
  set(_ozra_ffmpeg_files "")
  set(_ozra_ffmpeg_real "")
  foreach(lib avformat avcodec avutil swscale)
    file(GLOB _links "${OZRA_FFMPEG_LIBDIR}/lib${lib}.so.[0-9]*")
    foreach(link IN LISTS _links)
      file(REAL_PATH "${link}" _real)
      get_filename_component(_real_name "${_real}" NAME)
      list(APPEND _ozra_ffmpeg_files "${link}")
      list(APPEND _ozra_ffmpeg_real "${_real_name}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _ozra_ffmpeg_real)
  install(FILES ${_ozra_ffmpeg_files} DESTINATION ${OZRA_INSTALL_FFMPEGDIR})
  install(CODE "set(_ozra_ffmpeg_real \"${_ozra_ffmpeg_real}\")
set(_ozra_ffmpeg_dir \"${OZRA_INSTALL_FFMPEGDIR}\")")
  install(CODE [[
    foreach(lib IN LISTS _ozra_ffmpeg_real)
      file(RPATH_SET FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_ozra_ffmpeg_dir}/${lib}"
           NEW_RPATH "$ORIGIN")
    endforeach()
  ]])

  get_filename_component(_ozra_ffmpeg_prefix "${OZRA_FFMPEG_LIBDIR}" DIRECTORY)
  file(GLOB _ozra_ffmpeg_licences "${_ozra_ffmpeg_prefix}/share/doc/ffmpeg/*")
  if(_ozra_ffmpeg_licences)
    install(FILES ${_ozra_ffmpeg_licences} DESTINATION ${OZRA_INSTALL_FFMPEGDIR})
  else()
    message(WARNING "no licence files of FFmpeg in ${_ozra_ffmpeg_prefix}/share/doc/ffmpeg: "
                    "the install will fail (scripts/bootstrap puts them there)")
    install(CODE "message(FATAL_ERROR \"the bundled FFmpeg's licence files are missing from \"
                  \"${_ozra_ffmpeg_prefix}/share/doc/ffmpeg: run scripts/bootstrap\")")
  endif()
endif()

# --- ozra-host as a service -------------------------------------------------------------------
# The unit names the program and the configuration folder of this install; the sample
# configuration goes to <sysconfdir>/ozra (/etc/ozra for the prefix /usr, a conffile in the
# package), the logrotate snippet to <sysconfdir>/logrotate.d, the unit where systemd looks for
# the prefix's units, and the system user it runs as to sysusers.d.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(_ozra_unitdir systemd systemdsystemunitdir)
  pkg_get_variable(_ozra_sysusersdir systemd sysusersdir)
  if(NOT _ozra_unitdir)
    set(_ozra_unitdir /lib/systemd/system) # Debian 12's, where systemd.pc is not at hand
  endif()
endif()
if(NOT _ozra_unitdir)
  set(_ozra_unitdir lib/systemd/system)
endif()
if(NOT _ozra_sysusersdir)
  set(_ozra_sysusersdir lib/sysusers.d)
endif()
# -DOZRA_INSTALL_SYSTEMDUNITDIR=... and -DOZRA_INSTALL_SYSUSERSDIR=... put them elsewhere.
if(NOT DEFINED OZRA_INSTALL_SYSTEMDUNITDIR)
  set(OZRA_INSTALL_SYSTEMDUNITDIR ${_ozra_unitdir})
endif()
if(NOT DEFINED OZRA_INSTALL_SYSUSERSDIR)
  set(OZRA_INSTALL_SYSUSERSDIR ${_ozra_sysusersdir})
endif()

file(READ ${CMAKE_SOURCE_DIR}/dist/systemd/ozra-host@.service _ozra_unit)
string(REPLACE "/usr/bin/ozra-host" "${CMAKE_INSTALL_FULL_BINDIR}/ozra-host" _ozra_unit "${_ozra_unit}")
string(REPLACE "/etc/ozra/" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ozra/" _ozra_unit "${_ozra_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/dist/ozra-host@.service "${_ozra_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/dist/systemd/ozra-host@.service)

install(FILES ${CMAKE_BINARY_DIR}/dist/ozra-host@.service DESTINATION ${OZRA_INSTALL_SYSTEMDUNITDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/sysusers/ozra-host.conf DESTINATION ${OZRA_INSTALL_SYSUSERSDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/logrotate/ozra-host
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
install(FILES ${CMAKE_SOURCE_DIR}/dist/ozra/radar.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ozra)

# --- the plug-in kit: find_package(Ozra) and pkg-config's ozra-plugin --------------------------
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kit/OzraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kit/OzraConfig.cmake
  INSTALL_DESTINATION ${OZRA_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR OZRA_INSTALL_MODULESDIR)
# A 0.x kit suits the plug-ins of its own minor version only.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/OzraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kit/ozra-plugin.pc.in ${CMAKE_BINARY_DIR}/kit/ozra-plugin.pc
  @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kit/OzraConfig.cmake ${CMAKE_BINARY_DIR}/kit/OzraConfigVersion.cmake
  ${CMAKE_SOURCE_DIR}/cmake/OzraPluginFlags.cmake DESTINATION ${OZRA_INSTALL_CMAKEDIR})
install(FILES ${CMAKE_BINARY_DIR}/kit/ozra-plugin.pc DESTINATION ${OZRA_INSTALL_PKGCONFIGDIR})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/kit/ozra-plugin.map DESTINATION ${OZRA_INSTALL_DATADIR})
