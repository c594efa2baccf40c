# Run with cmake -P (tests/install/CMakeLists.txt gives the variables). Configures the probe
# project in WORK_DIR again and again, as make install PREFIX=... does with build/, and after each
# configure compares the layout it reports with the one expected for the prefix.

set(ma ${MULTIARCH})
if(NOT ma)
  message(FATAL_ERROR "no multiarch folder known (the layout of the prefix /usr is Debian's)")
endif()

# expect_layout(TREE EXPECTED ARGS...): configures the tree WORK_DIR/TREE with ARGS and fails
# unless layout.txt reads EXPECTED ("libdir|wireshark folder|sysconfdir"; the rest follows the
# libdir).
function(expect_layout tree expected)
  string(REPLACE "|" ";" parts "${expected}")
  list(GET parts 0 libdir)
  list(GET parts 1 wireshark)
  list(GET parts 2 sysconfdir)
  set(want "libdir=${libdir}\nmodules=${libdir}/ozra/modules\nffmpeg=${libdir}/ozra/ffmpeg\n"
           "wireshark=${wireshark}\nmodules from bin=../${libdir}/ozra/modules\n"
           "program run path=$ORIGIN/../${libdir}:$ORIGIN/../${libdir}/ozra/ffmpeg\n"
           "sysconfdir=${sysconfdir}\n")
  string(JOIN "" want ${want})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROBE_DIR} -B ${WORK_DIR}/${tree} -G ${GENERATOR}
                          -DCMAKE_C_COMPILER=${C_COMPILER} -DOZRA_SOURCE_DIR=${OZRA_SOURCE_DIR} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake ${ARGN} failed:\n${log}")
  endif()
  file(READ ${WORK_DIR}/${tree}/layout.txt got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "after cmake ${ARGN} in ${tree}:\n--- the layout\n${got}--- expected\n${want}")
  endif()
  message(STATUS "${tree}: ${ARGN}: ${libdir}, ${wireshark}, ${sysconfdir}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})

# One tree, its prefix changed in turn; the user's own folders stay through a change of prefix.
expect_layout(tree "lib|lib/wireshark/plugins|/usr/local/etc" -DCMAKE_INSTALL_PREFIX=/usr/local)
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/etc" -DCMAKE_INSTALL_PREFIX=/usr)
expect_layout(tree "lib|lib/wireshark/plugins|/etc/opt/ozra" -DCMAKE_INSTALL_PREFIX=/opt/ozra)
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/etc" -DCMAKE_INSTALL_PREFIX=/usr)
# The libdir it holds, given again as the Makefile passes it from CMAKE_ARGS.
expect_layout(tree "lib/${ma}|share/wireshark/lua|/tmp/ozra/etc" -DCMAKE_INSTALL_PREFIX=/tmp/ozra
              -DCMAKE_INSTALL_LIBDIR=lib/${ma} -DOZRA_LIBDIR_GIVEN=ON
              -DOZRA_INSTALL_WIRESHARKDIR=share/wireshark/lua)
expect_layout(tree "lib/${ma}|share/wireshark/lua|/usr/local/etc" -DCMAKE_INSTALL_PREFIX=/usr/local)
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/usr/local/etc" -DOZRA_INSTALL_WIRESHARKDIR=)
expect_layout(tree "lib|lib/wireshark/plugins|/etc/opt/ozra" -DCMAKE_INSTALL_PREFIX=/opt/ozra
              -UCMAKE_INSTALL_LIBDIR)
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/etc" -DCMAKE_INSTALL_PREFIX=/usr)
expect_layout(tree "lib|lib/wireshark/plugins|/usr/local/etc" -DCMAKE_INSTALL_PREFIX=/usr/local)
# A libdir other than the one the tree holds.
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/usr/local/etc" -DCMAKE_INSTALL_LIBDIR=lib/${ma})
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/etc" -DCMAKE_INSTALL_PREFIX=/usr)
expect_layout(tree "lib/${ma}|lib/${ma}/wireshark/plugins|/usr/local/etc" -DCMAKE_INSTALL_PREFIX=/usr/local)

# A libdir given on the first configure.
expect_layout(given "lib|lib/wireshark/plugins|/usr/local/etc" -DCMAKE_INSTALL_PREFIX=/usr/local
              -DCMAKE_INSTALL_LIBDIR=lib)
expect_layout(given "lib|lib/wireshark/plugins|/etc" -DCMAKE_INSTALL_PREFIX=/usr)

# A tree of an earlier version, whose cache holds the Wireshark folder of its first prefix.
expect_layout(earlier "lib|lib/wireshark/plugins|/usr/local/etc" -DCMAKE_INSTALL_PREFIX=/usr/local
              -DPROBE_EARLIER_TREE=ON)
expect_layout(earlier "lib/${ma}|lib/${ma}/wireshark/plugins|/etc" -DCMAKE_INSTALL_PREFIX=/usr)
