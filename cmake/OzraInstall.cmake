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
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${OZRA_INSTALL_EXAMPLESDIR})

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
