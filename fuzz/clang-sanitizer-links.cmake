# Included after project() in the tree that scripts/fuzz configures (CMAKE_PROJECT_INCLUDE).
#
# clang leaves the sanitizer and coverage runtimes out of shared libraries: their symbols are
# resolved from the program that loads them, which carries the runtimes. A shared library linked
# with --no-undefined (as libozra-host.so is) therefore fails to link in this tree only, so its
# link line ends with -z undefs, which undoes --no-undefined for shared libraries alone.
# Programs keep the linker's default check for undefined symbols.
string(APPEND CMAKE_CXX_CREATE_SHARED_LIBRARY " -Wl,-z,undefs")
string(APPEND CMAKE_C_CREATE_SHARED_LIBRARY " -Wl,-z,undefs")
