# The flags that make a shared object a plug-in that ozra-host loads. Used by this tree's recipes
# (cmake/OzraTargets.cmake) and installed with the plug-in kit (find_package(Ozra)), so that a
# plug-in built outside the tree gets the same ones.
#
#   ozra_plugin_compile_flags(<target> <module>)
#     hidden visibility, the plug-in warning set, -fno-exceptions -fno-rtti for C++ sources and
#     OZRA_MODULE="<module>" (the name the plug-in's log lines carry).
#   ozra_plugin_link_flags(<target> <module>)
#     a version script that exports __internal_<module>_self alone, --as-needed, libgcc linked in
#     (128-bit division) so that libgcc_s is not needed, libm, and no "lib" prefix. Host and
#     FFmpeg symbols stay undefined: they come from the process that loads the plug-in.

include_guard(GLOBAL)

set(OZRA_PLUGIN_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)

function(ozra_plugin_compile_flags target module)
  target_compile_definitions(${target} PRIVATE OZRA_MODULE="${module}")
  target_compile_options(${target} PRIVATE ${OZRA_PLUGIN_WARNINGS}
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(ozra_plugin_link_flags target module)
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${exports} "{\n  global: __internal_${module}_self;\n  local: *;\n};\n")
  target_link_libraries(${target} PRIVATE m)
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${exports}" "LINKER:--as-needed" -static-libgcc)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    LINK_DEPENDS ${exports})
endfunction()
