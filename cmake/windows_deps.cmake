# The libraries of the Windows build, static, from the folder scripts/build-windows-deps made
# (VQ_WINDOWS_DEPS), under the target names the Linux build gets from its packages.
if(NOT VQ_WINDOWS_DEPS OR NOT EXISTS "${VQ_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "VQ_WINDOWS_DEPS must name the folder of scripts/build-windows-deps")
endif()
set(vq_deps "${VQ_WINDOWS_DEPS}")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# System libraries loaded at their first call rather than at process start: a hook event (one
# process each) calls none of them, and Windows (Wine even more: 15 to 45 ms each) pays for
# every library an executable names. Their import libraries are made from the toolchain's own,
# with every function of it; the loader's helper comes from the toolchain's libdelayimp.
set(vq_delay_loaded crypt32 ole32 rpcrt4 shell32 user32 winhttp ws2_32)
set(vq_delay_dir "${CMAKE_BINARY_DIR}/delay-import")
file(MAKE_DIRECTORY "${vq_delay_dir}")
find_program(VQ_DLLTOOL NAMES ${vq_mingw}-dlltool REQUIRED)
find_program(VQ_NM NAMES ${vq_mingw}-nm REQUIRED)
foreach(dll ${vq_delay_loaded})
  set(delay_lib "${vq_delay_dir}/lib${dll}_delay.a")
  if(NOT EXISTS "${delay_lib}")
    find_library(vq_import_${dll} NAMES ${dll} REQUIRED)
    execute_process(COMMAND "${VQ_NM}" -g --defined-only "${vq_import_${dll}}"
      OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[^\n]* T [A-Za-z_][A-Za-z0-9_@]*" lines "${symbols}")
    set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
    set(seen)
    foreach(line ${lines})
      string(REGEX REPLACE ".* T " "" name "${line}")
      list(FIND seen "${name}" at)
      if(at EQUAL -1)
        list(APPEND seen "${name}")
        string(APPEND def "${name}\n")
      endif()
    endforeach()
    file(WRITE "${vq_delay_dir}/${dll}.def" "${def}")
    execute_process(COMMAND "${VQ_DLLTOOL}" --input-def "${vq_delay_dir}/${dll}.def"
      --dllname ${dll}.dll --output-delaylib "${delay_lib}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(vq_system_${dll} "${delay_lib};delayimp")
endforeach()

# The system libraries as named to the linker: a delay-loaded one by its own import library.
function(vq_system_libs out)
  set(libs)
  foreach(lib ${ARGN})
    if(DEFINED vq_system_${lib})
      list(APPEND libs ${vq_system_${lib}})
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} "${libs}" PARENT_SCOPE)
endfunction()

# vq_windows_library(target LIBS archive... [SYSTEM lib...] [DEFINES def...])
function(vq_windows_library target)
  cmake_parse_arguments(ARG "" "" "LIBS;SYSTEM;DEFINES;DEPS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  vq_system_libs(ARG_SYSTEM ${ARG_SYSTEM})
  set(libs)
  foreach(lib ${ARG_LIBS})
    if(NOT EXISTS "${vq_deps}/lib/${lib}")
      message(FATAL_ERROR "${vq_deps}/lib/${lib} is missing: run scripts/build-windows-deps")
    endif()
    list(APPEND libs "${vq_deps}/lib/${lib}")
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${vq_deps}/include"
    INTERFACE_LINK_LIBRARIES "${libs};${ARG_DEPS};${ARG_SYSTEM}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

vq_windows_library(nlohmann_json::nlohmann_json)
vq_windows_library(ZLIB::ZLIB LIBS libz.a)
vq_windows_library(OpenSSL::Crypto LIBS libcrypto.a SYSTEM ws2_32 crypt32 bcrypt advapi32 user32)
# libssl calls into libcrypto: named right after it, whatever order the static libraries of the
# other targets put libcrypto in.
vq_windows_library(OpenSSL::SSL LIBS libssl.a libcrypto.a DEPS OpenSSL::Crypto
  SYSTEM ws2_32 crypt32 bcrypt advapi32 user32)
vq_windows_library(CURL::libcurl LIBS libcurl.a DEPS OpenSSL::SSL ZLIB::ZLIB
  SYSTEM ws2_32 crypt32 bcrypt advapi32 DEFINES CURL_STATICLIB)
vq_windows_library(PkgConfig::LIBGIT2 LIBS libgit2.a libpcre2-8.a libhttp_parser.a
  DEPS ZLIB::ZLIB SYSTEM winhttp rpcrt4 crypt32 ole32 secur32 advapi32 ws2_32)
vq_windows_library(PkgConfig::LIBARCHIVE LIBS libarchive.a DEPS ZLIB::ZLIB
  SYSTEM bcrypt advapi32 DEFINES LIBARCHIVE_STATIC)
vq_windows_library(PkgConfig::RE2 LIBS libre2.a DEPS Threads::Threads)
vq_windows_library(PkgConfig::HTTPLIB LIBS libcpp-httplib.a DEPS OpenSSL::SSL ZLIB::ZLIB
  SYSTEM ws2_32 crypt32 DEFINES CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
vq_windows_library(GTest::gtest LIBS libgtest.a DEPS Threads::Threads)
vq_windows_library(GTest::gtest_main LIBS libgtest_main.a DEPS GTest::gtest)
