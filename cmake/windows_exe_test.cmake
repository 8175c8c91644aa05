# Runs vantorque.exe under Wine as a user first meets it: the version, the help and the check of
# the example manifest named by its Windows path. Called by CTest in the Windows build:
#   cmake -DEXE=... -DWINE=... -DSOURCE=... -P windows_exe_test.cmake
foreach(var EXE WINE SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_exe_test.cmake needs -D${var}=...")
  endif()
endforeach()
set(ENV{WINEDEBUG} -all)

# vq_run(<name> <args>...): runs the executable; its output in <name>_out, <name>_err, <name>_rc.
function(vq_run name)
  execute_process(COMMAND "${WINE}" "${EXE}" ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err
    RESULT_VARIABLE rc TIMEOUT 120)
  set(${name}_out "${out}" PARENT_SCOPE)
  set(${name}_err "${err}" PARENT_SCOPE)
  set(${name}_rc "${rc}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE}/src/base/version.hpp" version_header)
string(REGEX MATCH "kVersion = \"([^\"]+)\"" _ "${version_header}")
set(version "${CMAKE_MATCH_1}")

vq_run(version --version)
if(NOT version_rc EQUAL 0 OR NOT version_out STREQUAL "vantorque ${version}\n")
  message(SEND_ERROR "--version: exit ${version_rc}, printed [${version_out}] [${version_err}]")
endif()

vq_run(help help)
string(FIND "${help_out}" "Usage: vantorque <command> [options]" usage_at)
if(NOT help_rc EQUAL 0 OR usage_at LESS 0)
  message(SEND_ERROR "help: exit ${help_rc}, printed [${help_out}] [${help_err}]")
endif()

# Wine shows the Linux file system as drive Z:.
set(manifest "${SOURCE}/examples/practice.toml")
string(REPLACE "/" "\\" manifest "Z:${manifest}")
vq_run(validate dev manifest validate "${manifest}")
string(FIND "${validate_out}" "${manifest}: valid\n" valid_at)
if(NOT validate_rc EQUAL 0 OR valid_at LESS 0)
  message(SEND_ERROR
    "dev manifest validate: exit ${validate_rc}, printed [${validate_out}] [${validate_err}]")
endif()
