# Install layout, the Debian package and the packaging tests.
#
# The daemon goes to sbin with its man page in section 8. The systemd unit is written at install
# time, so its ExecStart names the binary under whatever prefix the install (or cpack) really uses.

include(GNUInstallDirs)

set(HP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(HP_UNIT_DIR lib/systemd/system)

install(TARGETS hostpulse RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# A stripped install (cpack's) drops the compilers' notes in .comment as well, as Debian's own
# packages do; strip(1) alone keeps them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/hostpulse\")
  endif()
")

# Man pages are shipped compressed, as Debian does; -n keeps the archive byte-for-byte reproducible.
find_program(HP_GZIP gzip)
if(HP_GZIP)
  set(HP_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/packaging/hostpulse.8.gz)
  add_custom_command(
      OUTPUT ${HP_MAN_PAGE}
      COMMAND ${HP_GZIP} -9n -c ${HP_PACKAGING_DIR}/hostpulse.8 > ${HP_MAN_PAGE}
      DEPENDS ${HP_PACKAGING_DIR}/hostpulse.8
      VERBATIM)
  add_custom_target(hp_man_page ALL DEPENDS ${HP_MAN_PAGE})
else()
  set(HP_MAN_PAGE ${HP_PACKAGING_DIR}/hostpulse.8)
endif()
install(FILES ${HP_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The lintian tags the package keeps, each with its reason.
install(FILES ${HP_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME hostpulse)
# Debian's places for the licence (machine-readable copyright) and the package's history.
install(FILES ${HP_PACKAGING_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(HP_GZIP)
  set(HP_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(
      OUTPUT ${HP_CHANGELOG}
      COMMAND ${HP_GZIP} -9n -c ${HP_PACKAGING_DIR}/debian/changelog > ${HP_CHANGELOG}
      DEPENDS ${HP_PACKAGING_DIR}/debian/changelog
      VERBATIM)
  add_custom_target(hp_changelog ALL DEPENDS ${HP_CHANGELOG})
  install(FILES ${HP_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# Not enabled by the package: the way to move the service to another address or port.
install(FILES ${HP_PACKAGING_DIR}/hostpulse.socket DESTINATION ${HP_UNIT_DIR})

# CMAKE_INSTALL_PREFIX inside install(CODE) is the prefix of this install run (cmake --install
# --prefix, or the packaging prefix under cpack); DESTDIR is added by file(INSTALL) itself.
install(CODE "
  set(HP_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${HP_PACKAGING_DIR}/hostpulse.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/packaging/unit/hostpulse.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${HP_UNIT_DIR}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/packaging/unit/hostpulse.service\")
")

# Debian package: hostpulse_<version>_<arch>.deb with library dependencies from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hostpulse)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "hostpulse")
set(CPACK_PACKAGE_CONTACT "hostpulse maintainers <maintainers@hostpulse.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host status over HTTP")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "A small host-status service: GET / on TCP port 1323 answers one line of JSON
with CPU busy share, memory and swap, disk usage of /, uptime, load averages
and network totals and rates.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HP_PACKAGING_DIR}/debian/postinst ${HP_PACKAGING_DIR}/debian/prerm
    ${HP_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# strip(1) drops the symbols and keeps the allocated notes, the build id among them.
set(CPACK_STRIP_FILES ON)
include(CPack)

if(NOT HP_BUILD_TESTS)
  return()
endif()

set(HP_PKG_TESTS ${HP_PACKAGING_DIR}/tests)
set(HP_PYTHON /usr/bin/python3)  # Debian's, whatever python3 comes first on PATH

# hp_add_packaging_test(<name> <command...> [LOCK]): label "packaging", exit 77 means skipped
# (with the reason printed). LOCK: it serves on port 1323. The Python scripts import
# tests/harness/hostpulse_harness.py, as the reliability tests do.
function(hp_add_packaging_test name)
  cmake_parse_arguments(P "LOCK" "TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME packaging.${name} COMMAND ${P_COMMAND})
  set_tests_properties(packaging.${name} PROPERTIES
      LABELS packaging SKIP_RETURN_CODE 77 TIMEOUT ${P_TIMEOUT}
      ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/harness;PYTHONDONTWRITEBYTECODE=1")
  if(P_LOCK)
    set_tests_properties(packaging.${name} PROPERTIES RESOURCE_LOCK port1323)
  endif()
endfunction()

# Install layout; the unit names the installed binary, parses and stays hardened.
hp_add_packaging_test(install TIMEOUT 120
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/install_test.py ${CMAKE_BINARY_DIR})
hp_add_packaging_test(manpage TIMEOUT 60
    COMMAND bash ${HP_PKG_TESTS}/manpage_test.sh ${HP_PACKAGING_DIR})
hp_add_packaging_test(daemonset TIMEOUT 60
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/daemonset_test.py ${HP_PACKAGING_DIR})

# These serve on port 1323, inside a private network namespace where they can make one. The
# package test installs into a throwaway overlay root and builds its own release tree.
set(HP_DEB_TREE ${CMAKE_BINARY_DIR}/packaging/deb-release)
hp_add_packaging_test(deb LOCK TIMEOUT 900
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/deb_test.py ${PROJECT_SOURCE_DIR} ${HP_DEB_TREE})
hp_add_packaging_test(hostproc LOCK TIMEOUT 120
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/hostproc_test.py $<TARGET_FILE:hostpulse>)
hp_add_packaging_test(collectd LOCK TIMEOUT 120
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/collectd_test.py $<TARGET_FILE:hostpulse>
            ${HP_PACKAGING_DIR}/collectd/hostpulse.conf)

# GET /metrics: promtool's lint and the host's own figures; the shipped alerting rules and their
# unit tests; three hosts, Prometheus and collectd end to end in namespaces of their own.
hp_add_packaging_test(metrics LOCK TIMEOUT 60
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/metrics_test.py $<TARGET_FILE:hostpulse>)
hp_add_packaging_test(prometheus_rules TIMEOUT 60
    COMMAND bash ${HP_PKG_TESTS}/prometheus_rules_test.sh ${HP_PACKAGING_DIR})
hp_add_packaging_test(fleet TIMEOUT 150
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/fleet_test.py $<TARGET_FILE:hostpulse>)

# Side by side with Debian's prometheus-node-exporter, in a network namespace of the test's own:
# the host's families, and fixture trees of the collectors this machine has no source for.
hp_add_packaging_test(exporter_compare LOCK TIMEOUT 120
    COMMAND ${HP_PYTHON} ${HP_PKG_TESTS}/exporter_compare_test.py $<TARGET_FILE:hostpulse>
            ${PROJECT_SOURCE_DIR}/main/metrics/collectors/testdata)
