# Manual pages, the collector's service unit, the per-package documents and
# the three Debian packages. Included from the top-level CMakeLists.txt
# after the install rules of the library and the programs.

# --- manual pages: scdoc sources, rendered and compressed at build time --
find_program(TECH_CLI_SCDOC scdoc)
find_program(TECH_CLI_GZIP gzip REQUIRED)
mark_as_advanced(TECH_CLI_SCDOC TECH_CLI_GZIP)
set(TECH_CLI_MAN_PAGES
  ${PROJECT_SOURCE_DIR}/man/tech-reg.1.scd
  ${PROJECT_SOURCE_DIR}/man/techsh.1.scd
  ${PROJECT_SOURCE_DIR}/man/tech-collector.8.scd
  ${PROJECT_SOURCE_DIR}/man/libtech_cli.3.scd
  # one page per family of the functions a host or a daemon calls; every
  # other name in its NAME line is a link to it
  ${PROJECT_SOURCE_DIR}/man/tech_reg_diagnostic_cmd.3.scd
  ${PROJECT_SOURCE_DIR}/man/tech_reg_cmdlist.3.scd
  ${PROJECT_SOURCE_DIR}/man/tech_client_execute_cmd.3.scd
  ${PROJECT_SOURCE_DIR}/man/tech_client_init.3.scd
  ${PROJECT_SOURCE_DIR}/man/tech_reg_status_func.3.scd
  ${PROJECT_SOURCE_DIR}/man/tech-bundle.1.scd)
set(TECH_CLI_MAN_OUTPUTS)  # the rendered pages
set(TECH_CLI_MAN_LINKS)    # links to them under their functions' other names
if(TECH_CLI_SCDOC)
  foreach(src ${TECH_CLI_MAN_PAGES})
    get_filename_component(page ${src} NAME_WLE)  # e.g. tech-reg.1
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    set(out ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out} ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TECH_CLI_SCDOC} < ${src} > ${out}
      COMMAND ${TECH_CLI_GZIP} -9nf -k ${out}
      DEPENDS ${src}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND TECH_CLI_MAN_OUTPUTS ${out})
    # The library's page goes with the development files, the programs' pages
    # with the programs.
    if(section STREQUAL "3")
      set(comp dev)
    else()
      set(comp tools)
    endif()
    install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${comp})
    # The other names of the NAME line ("a, b, c - what they do") find the
    # page through symbolic links, as Debian prefers them to .so pages.
    file(STRINGS ${src} lines)
    list(FIND lines "# NAME" at)
    if(section STREQUAL "3" AND at GREATER_EQUAL 0)
      math(EXPR at "${at} + 2")
      list(GET lines ${at} name_line)
      string(REGEX REPLACE " - .*$" "" names "${name_line}")
      string(REPLACE ", " ";" names "${names}")
      string(REGEX REPLACE "\\.[0-9]$" "" self ${page})
      list(REMOVE_ITEM names ${self})
      foreach(name IN LISTS names)
        set(link ${PROJECT_BINARY_DIR}/man/${name}.${section}.gz)
        add_custom_command(OUTPUT ${link}
          COMMAND ${CMAKE_COMMAND} -E create_symlink ${page}.gz ${link}
          DEPENDS ${out}
          COMMENT "Manual page link ${name}.${section}"
          VERBATIM)
        list(APPEND TECH_CLI_MAN_LINKS ${link})
        install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${comp})
      endforeach()
    endif()
  endforeach()
  add_custom_target(tech_cli_man_pages ALL DEPENDS ${TECH_CLI_MAN_OUTPUTS} ${TECH_CLI_MAN_LINKS})
else()
  message(WARNING "scdoc not found: the manual pages are neither built nor installed")
endif()

# --- the collector as a systemd service --------------------------------
# The unit goes to <prefix>/lib/systemd/system (/usr/lib/systemd/system in
# the package, which systemd searches too). Its ExecStart names the program
# below the prefix the install actually uses, so the unit is written at
# install time: `cmake --install --prefix` may differ from the configured one.
set(_unit ${PROJECT_BINARY_DIR}/packaging/tech-collector.service)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/tech-collector.service.in\" unit)
  string(REPLACE \"@TECH_CLI_COLLECTOR@\"
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tech-collector\" unit \"\${unit}\")
  file(WRITE \"${_unit}\" \"\${unit}\")"
  COMPONENT tools)
install(FILES ${_unit} DESTINATION lib/systemd/system COMPONENT tools)
# Optional socket activation: daemons connect before the collector runs.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tech-collector.socket
  DESTINATION lib/systemd/system COMPONENT tools)
# /run/tech-cli exists from boot on, before the collector starts.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tech-cli.tmpfiles DESTINATION lib/tmpfiles.d
  RENAME tech-cli.conf COMPONENT tools)

# --- copyright and changelog in /usr/share/doc/<package>/ ----------------
set(TECH_CLI_DEB_RELEASE 1)
set(TECH_CLI_DEB_VERSION ${PROJECT_VERSION}-${TECH_CLI_DEB_RELEASE})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND ${TECH_CLI_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  VERBATIM)
add_custom_target(tech_cli_deb_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

set(TECH_CLI_DEB_NAME_runtime libtech-cli1)
set(TECH_CLI_DEB_NAME_dev libtech-cli-dev)
set(TECH_CLI_DEB_NAME_tools tech-cli-tools)
foreach(comp runtime dev tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TECH_CLI_DEB_NAME_${comp}} COMPONENT ${comp})
endforeach()
# The project's own history, under the name Debian gives an upstream changelog.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${TECH_CLI_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(tech_cli_upstream_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TECH_CLI_DEB_NAME_tools} COMPONENT tools)

# --- the Debian packages (make package: release build, then cpack) -------
# Packaging belongs to the top-level project: built inside another one,
# tech-cli leaves CPack to it.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
# Everything the packages hold, and nothing else: `make package` builds this
# target and the tree skips the install step's dependency on all targets
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), so no test or fuzz target is built.
add_custom_target(tech_cli_packaged)
add_dependencies(tech_cli_packaged tech_cli tech-collector tech-reg tech-bundle techsh
  tech_cli_deb_changelog tech_cli_upstream_changelog)
if(TARGET tech_cli_man_pages)
  add_dependencies(tech_cli_packaged tech_cli_man_pages)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tech-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tech-cli developers")
set(CPACK_PACKAGE_CONTACT "The tech-cli developers <tech-cli@example.org>")
# Each package's description below starts with its own synopsis line; CPack
# prepends a common summary unless it is left at CPack's default text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TECH_CLI_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each package's staging tree; the programs' own
# library is found in the runtime package's tree beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/tech-cli")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TECH_CLI_DEB_NAME_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file lets packages built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs through dpkg's trigger, as Debian's libraries do (CPack adds
# its own ldconfig call to postinst and postrm as well).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "tech-support facility for a management CLI - shared library
The tech-cli library gives a device's management CLI its tech-support
facility: it runs lists of CLI commands through the host CLI engine and
copies each output under a banner line, and lets daemons register their
diagnostic commands and dump files with a collector over a Unix socket,
with a locked spool file while the collector is away. Failures go to a
small debug log.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TECH_CLI_DEB_NAME_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TECH_CLI_DEB_NAME_runtime} (= ${TECH_CLI_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "tech-support facility for a management CLI - development files
The tech-cli library gives a device's management CLI its tech-support
facility: it runs lists of CLI commands through the host CLI engine and
lets daemons register diagnostic commands and dump files with a collector.
.
This package holds the C headers (including the host engine's interface),
the shared-library link, the pkg-config file and the CMake package.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TECH_CLI_DEB_NAME_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
# The programs link the library of this very release; dpkg-shlibdeps finds
# it in the runtime package's staging tree and adds libstdc++ and libgcc.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TECH_CLI_DEB_NAME_runtime} (= ${TECH_CLI_DEB_VERSION})")
# The maintainer scripts Debian's helpers would write for the collector's
# units and tmpfiles entry: enable and start on installation, restart on
# upgrade, stop on removal, forget on purge.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/tools/postinst
  ${PROJECT_SOURCE_DIR}/packaging/tools/prerm
  ${PROJECT_SOURCE_DIR}/packaging/tools/postrm)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "tech-support facility for a management CLI - programs
The tech-cli library gives a device's management CLI its tech-support
facility. This package holds its programs:
 * tech-collector, the registration collector, with its systemd unit
 * tech-reg, which registers a command or dump file from a shell script
 * tech-bundle, which gathers what was registered into one support bundle
 * techsh, a demonstration management shell on a built-in stand-in engine
The man pages and the collector's service unit come with them.")
include(CPack)
