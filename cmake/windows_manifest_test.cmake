# Reads the resources of vantorque.exe with the mingw objdump and checks that its application
# manifest declares what the program relies on. Called by CTest in the Windows build:
#   cmake -DEXE=... -DOBJDUMP=... -P windows_manifest_test.cmake
foreach(var EXE OBJDUMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_manifest_test.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(COMMAND "${OBJDUMP}" -s -j .rsrc "${EXE}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -s -j .rsrc: exit ${rc}")
endif()
# Each line of the dump ends with its 16 bytes as text; joined, they give the section's text
# (bytes that are no printable ASCII shown as ".").
string(REPLACE "\n" ";" lines "${dump}")
set(text "")
# A line is " {address} {four groups of 8 hex digits, 35 characters}  {text}".
foreach(line IN LISTS lines)
  if(line MATCHES "^ ([0-9a-f]+) ")
    string(LENGTH "${CMAKE_MATCH_1}" address)
    math(EXPR at "${address} + 2 + 35 + 2")
    string(LENGTH "${line}" size)
    if(size GREATER at)
      string(SUBSTRING "${line}" ${at} -1 part)
      string(APPEND text "${part}")
    endif()
  endif()
endforeach()
foreach(want
    "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"
    "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
    "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>")
  string(FIND "${text}" "${want}" at)
  if(at LESS 0)
    message(SEND_ERROR "the manifest of ${EXE} lacks ${want}")
  endif()
endforeach()
