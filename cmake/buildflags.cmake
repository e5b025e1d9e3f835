# The compiler and linker flags Debian builds its packages with, taken from
# dpkg-buildflags with every hardening feature on (fortified functions,
# stack protector, format checks, read-only relocations bound at load
# time). The release preset turns this on, so that the packages' binaries
# are hardened as Debian's own are. Without dpkg-buildflags, the same set.
set(TECH_CLI_HARDENING_DEFAULTS
  CFLAGS "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security"
  CXXFLAGS "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security"
  CPPFLAGS "-Wdate-time -D_FORTIFY_SOURCE=2"
  LDFLAGS "-Wl,-z,relro -Wl,-z,now")
find_program(TECH_CLI_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(TECH_CLI_DPKG_BUILDFLAGS)

function(tech_cli_buildflag name out)
  if(TECH_CLI_DPKG_BUILDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${TECH_CLI_DPKG_BUILDFLAGS} --get ${name}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(${out} "${value}" PARENT_SCOPE)
      return()
    endif()
  endif()
  list(FIND TECH_CLI_HARDENING_DEFAULTS ${name} index)
  math(EXPR index "${index} + 1")
  list(GET TECH_CLI_HARDENING_DEFAULTS ${index} value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

tech_cli_buildflag(CFLAGS _cflags)
tech_cli_buildflag(CXXFLAGS _cxxflags)
tech_cli_buildflag(CPPFLAGS _cppflags)
tech_cli_buildflag(LDFLAGS _ldflags)
string(APPEND CMAKE_C_FLAGS " ${_cppflags} ${_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${_cppflags} ${_cxxflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${_ldflags}")
endforeach()
message(STATUS "Debian build flags: ${_cppflags} ${_cxxflags} ${_ldflags}")
