# The recipes that every plug-in, its units and every GoogleTest suite of the tree are built by.
#
#   ozra_add_plugin(<target> MODULE <name> SOURCES <files>... [OUTPUT_DIRECTORY <dir>]
#                   [DEFINES <definitions>...] [LIBRARIES <targets>...])
#     A plug-in <target>.so with the flags of cmake/OzraPluginFlags.cmake: hidden visibility,
#     -fno-exceptions -fno-rtti, the plug-in warning set, OZRA_MODULE="<name>", and a version
#     script that exports __internal_<name>_self alone.
#     It links nothing but libc and libm: every host and FFmpeg symbol comes from the process that
#     loads it, so LIBRARIES may only bring headers (ozra::ffmpeg_headers) or the plug-in's own
#     units (ozra_add_plugin_units). Built into OUTPUT_DIRECTORY, by default OZRA_MODULES_DIR.
#
#   ozra_add_plugin_units(<target> MODULE <name> SOURCES <files>... [DEFINES <definitions>...]
#                         [LIBRARIES <targets>...])
#     The units of a plug-in as a static library of position-independent objects, compiled once
#     with the plug-in's own flags (hidden visibility, -fno-exceptions -fno-rtti, the warning set,
#     OZRA_MODULE="<name>"), so that the plug-in, its tests, fuzzers and benchmarks link the same
#     objects. Its source folder is on the include path of whatever links it, so that each unit is
#     reached through its own header.
#
#   ozra_add_gtest(<target> LABEL <label> SOURCES <files>... [LIBRARIES <targets>...]
#                  [DEFINES <definitions>...] [INCLUDES <dirs>...] [DEPENDS <targets>...]
#                  [TIMEOUT <seconds>] [LOCK <resource> LOCKED <regex>])
#     A GoogleTest program whose tests are discovered one by one and labelled <label>, with the
#     shared helpers of tests/support on its include path. The
#     labels of a test follow from its name, one rule for the whole tree:
#       a name with "Thread" in it (a test that races threads) is also labelled tsan;
#       a suite whose name ends in "Slow" is also labelled slow and may take 180 seconds.
#     TIMEOUT is the time each other test may take (default 120 s); the tests whose names match
#     LOCKED hold RESOURCE_LOCK <resource>, so that they run one at a time.
#
#   ozra_find_test_program(<VAR> <name> [find_program() options]...)
#     find_program(), leaving VAR empty ("") rather than VAR-NOTFOUND when the program is missing,
#     so that a suite given it as a definition skips the tests that need it.
#
#   ozra_add_subfolders()
#     add_subdirectory() for every folder of the current source folder that has a CMakeLists.txt,
#     so that a new test folder or tool is picked up without a line here.

include(OzraPluginFlags)

macro(ozra_find_test_program var)
  find_program(${var} ${ARGN})
  if(NOT ${var})
    set(${var} "")
  endif()
endmacro()

macro(ozra_add_subfolders)
  file(GLOB _ozra_subfolders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_ozra_subfolder ${_ozra_subfolders})
    if(IS_DIRECTORY ${_ozra_subfolder} AND EXISTS ${_ozra_subfolder}/CMakeLists.txt)
      add_subdirectory(${_ozra_subfolder})
    endif()
  endforeach()
endmacro()

# The arguments of a plug-in recipe as P_MODULE, P_OUTPUT_DIRECTORY, P_SOURCES, P_DEFINES and
# P_LIBRARIES; the configuration stops when MODULE or SOURCES is missing.
macro(_ozra_plugin_arguments recipe target)
  cmake_parse_arguments(P "" "MODULE;OUTPUT_DIRECTORY" "SOURCES;DEFINES;LIBRARIES" ${ARGN})
  if(NOT P_MODULE OR NOT P_SOURCES)
    message(FATAL_ERROR "${recipe}(${target}): MODULE and SOURCES are required")
  endif()
endmacro()

function(ozra_add_plugin target)
  _ozra_plugin_arguments(ozra_add_plugin ${target} ${ARGN})
  if(NOT P_OUTPUT_DIRECTORY)
    set(P_OUTPUT_DIRECTORY ${OZRA_MODULES_DIR})
  endif()

  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ozra_contract ${P_LIBRARIES})
  target_compile_definitions(${target} PRIVATE ${P_DEFINES})
  ozra_plugin_compile_flags(${target} ${P_MODULE})
  ozra_plugin_link_flags(${target} ${P_MODULE})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIRECTORY})
endfunction()

function(ozra_add_plugin_units target)
  _ozra_plugin_arguments(ozra_add_plugin_units ${target} ${ARGN})

  add_library(${target} STATIC ${P_SOURCES})
  target_link_libraries(${target} PUBLIC ozra_contract ${P_LIBRARIES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE ${P_DEFINES})
  ozra_plugin_compile_flags(${target} ${P_MODULE})
endfunction()

function(ozra_add_gtest target)
  cmake_parse_arguments(G "" "LABEL;TIMEOUT;LOCK;LOCKED"
    "SOURCES;LIBRARIES;DEFINES;INCLUDES;DEPENDS" ${ARGN})
  if(NOT G_LABEL OR NOT G_SOURCES)
    message(FATAL_ERROR "ozra_add_gtest(${target}): LABEL and SOURCES are required")
  endif()
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 120)
  endif()

  add_executable(${target} ${G_SOURCES})
  target_link_libraries(${target} PRIVATE ${G_LIBRARIES} GTest::gtest GTest::gtest_main)
  if(G_DEFINES)
    target_compile_definitions(${target} PRIVATE ${G_DEFINES})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${G_INCLUDES})
  if(G_DEPENDS)
    add_dependencies(${target} ${G_DEPENDS})
  endif()

  # gtest_discover_tests writes its PROPERTIES unquoted, so a list of labels would come out as a
  # label and a property name: the labels are set by a script that ctest runs after discovery.
  gtest_discover_tests(${target} TEST_LIST ${target}_tests PROPERTIES TIMEOUT ${G_TIMEOUT})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "foreach(test IN LISTS ${target}_tests)\n"
    "  set(labels ${G_LABEL})\n"
    "  if(test MATCHES \"Thread\")\n"
    "    list(APPEND labels tsan)\n"
    "  endif()\n"
    "  if(test MATCHES \"^[A-Za-z0-9_/]*Slow\\\\.\")\n"
    "    list(APPEND labels slow)\n"
    "    set_tests_properties(\${test} PROPERTIES TIMEOUT 180)\n"
    "  endif()\n"
    "  set_tests_properties(\${test} PROPERTIES LABELS \"\${labels}\")\n")
  if(G_LOCK)
    file(APPEND ${script}
      "  if(test MATCHES \"${G_LOCKED}\")\n"
      "    set_tests_properties(\${test} PROPERTIES RESOURCE_LOCK ${G_LOCK})\n"
      "  endif()\n")
  endif()
  file(APPEND ${script} "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
