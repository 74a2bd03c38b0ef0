# libcurl for the Windows build, with the Schannel TLS backend. Debian has no
# MinGW build of libcurl, so it is compiled here from Debian's own curl source
# package (`apt-get source curl`, Debian's patches applied), with curl's own
# CMake build and the same cross compilers. It is built once per build folder:
# a stamp naming the options marks a finished build, and a later configure
# with the same options does not touch it.
#
# Gives: the imported target CURL::libcurl (headers only: the programs load the
# DLL on first use), KIVO_LIBCURL_NAME (the DLL's file name) and the DLL in
# ${PROJECT_BINARY_DIR}/bin beside the programs.
set(KIVO_CURL_SOURCE_DIR "" CACHE PATH
    "An unpacked curl source tree to build instead of fetching Debian's curl source package")

set(kivo_curl_root ${PROJECT_BINARY_DIR}/curl)
set(kivo_curl_prefix ${kivo_curl_root}/install)
set(kivo_curl_stamp ${kivo_curl_prefix}/kivo-build.stamp)
# HTTP and HTTPS only, no compression, no IDN, no PSL: the fewer features, the
# fewer DLLs to ship. ENABLE_UNICODE makes file names (the CA bundle) UTF-8.
set(kivo_curl_options
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_ZLIB=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNICODE=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  -DPICKY_COMPILER=OFF -DCURL_STATIC_CRT=OFF)

set(kivo_curl_stamp_text "${CMAKE_C_COMPILER};${kivo_curl_options};${KIVO_CURL_SOURCE_DIR}")
set(kivo_curl_done FALSE)
if(EXISTS ${kivo_curl_stamp})
  file(READ ${kivo_curl_stamp} kivo_curl_old_stamp)
  if(kivo_curl_old_stamp STREQUAL kivo_curl_stamp_text)
    set(kivo_curl_done TRUE)
  endif()
endif()

function(kivo_curl_step what)
  execute_process(${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    file(WRITE ${kivo_curl_root}/${what}.log "${output}")
    message(FATAL_ERROR "libcurl for Windows: ${what} failed (${result}); "
                        "see ${kivo_curl_root}/${what}.log")
  endif()
endfunction()

if(NOT kivo_curl_done)
  file(REMOVE_RECURSE ${kivo_curl_prefix} ${kivo_curl_root}/build)
  if(KIVO_CURL_SOURCE_DIR)
    set(kivo_curl_source ${KIVO_CURL_SOURCE_DIR})
  else()
    # apt-get checks the files against the signed Sources index and applies
    # Debian's patches (dpkg-source). It needs a deb-src entry: scripts/setup.sh.
    message(STATUS "libcurl for Windows: fetching Debian's curl source package")
    file(REMOVE_RECURSE ${kivo_curl_root}/source)
    file(MAKE_DIRECTORY ${kivo_curl_root}/source)
    kivo_curl_step(fetch COMMAND apt-get source curl
                   WORKING_DIRECTORY ${kivo_curl_root}/source)
    file(GLOB kivo_curl_lists ${kivo_curl_root}/source/curl-*/CMakeLists.txt)
    list(LENGTH kivo_curl_lists kivo_curl_count)
    if(NOT kivo_curl_count EQUAL 1)
      message(FATAL_ERROR "libcurl for Windows: no unpacked curl source in ${kivo_curl_root}/source")
    endif()
    get_filename_component(kivo_curl_source ${kivo_curl_lists} DIRECTORY)
  endif()
  message(STATUS "libcurl for Windows: building ${kivo_curl_source} (once per build folder)")
  # A toolchain file given relative to where cmake ran, as in the README.
  set(kivo_curl_toolchain ${CMAKE_TOOLCHAIN_FILE})
  if(NOT IS_ABSOLUTE "${kivo_curl_toolchain}")
    foreach(base ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
      if(EXISTS ${base}/${kivo_curl_toolchain})
        set(kivo_curl_toolchain ${base}/${CMAKE_TOOLCHAIN_FILE})
        break()
      endif()
    endforeach()
  endif()
  kivo_curl_step(configure COMMAND ${CMAKE_COMMAND} -S ${kivo_curl_source}
    -B ${kivo_curl_root}/build -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${kivo_curl_toolchain}
    -DCMAKE_INSTALL_PREFIX=${kivo_curl_prefix} ${kivo_curl_options})
  include(ProcessorCount)
  ProcessorCount(kivo_curl_jobs)
  if(kivo_curl_jobs EQUAL 0)
    set(kivo_curl_jobs 2)
  endif()
  kivo_curl_step(build COMMAND ${CMAKE_COMMAND} --build ${kivo_curl_root}/build
                 --target install -j ${kivo_curl_jobs})
  file(WRITE ${kivo_curl_stamp} "${kivo_curl_stamp_text}")
endif()

file(GLOB kivo_curl_dlls ${kivo_curl_prefix}/bin/*curl*.dll)
list(LENGTH kivo_curl_dlls kivo_curl_count)
if(NOT kivo_curl_count EQUAL 1 OR NOT EXISTS ${kivo_curl_prefix}/include/curl/curl.h)
  message(FATAL_ERROR "libcurl for Windows: expected one libcurl DLL and curl/curl.h in ${kivo_curl_prefix}")
endif()
get_filename_component(kivo_curl_dll_name ${kivo_curl_dlls} NAME)
set(KIVO_LIBCURL_NAME ${kivo_curl_dll_name} CACHE STRING
    "libcurl, loaded on the first HTTPS request" FORCE)
file(COPY ${kivo_curl_dlls} DESTINATION ${PROJECT_BINARY_DIR}/bin)
install(FILES ${kivo_curl_dlls} DESTINATION .)

add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kivo_curl_prefix}/include)
