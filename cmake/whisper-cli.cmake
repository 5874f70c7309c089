# The speech recogniser program, built from the whisper.cpp source pinned in whisper-source.txt and
# fetched by scripts/install-deps into the cache folder. The finished program is kept in that cache
# under the source digest, so a new build folder (or a fresh clone on the same machine) copies it
# instead of compiling it again. It lands beside the main program as app/whisper-cli.
include(ExternalProject)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/whisper-source.txt _whisper_pin)
list(GET _whisper_pin 0 _whisper_spec)
list(GET _whisper_pin 2 _whisper_sha512)
string(REPLACE "@" "-" _whisper_file "${_whisper_spec}")

if(DEFINED ENV{MORVIX_CACHE_DIR})
  set(_cache "$ENV{MORVIX_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache "$ENV{XDG_CACHE_HOME}/morvix")
else()
  set(_cache "$ENV{HOME}/.cache/morvix")
endif()
set(MORVIX_WHISPER_TGZ "${_cache}/${_whisper_file}.tgz" CACHE FILEPATH "whisper.cpp source package")

# Everything that changes the program is in the key: the source digest and the configuration.
set(_whisper_flags -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DFETCHCONTENT_FULLY_DISCONNECTED=ON)
string(SHA256 _whisper_key "${_whisper_sha512};${_whisper_flags}")
string(SUBSTRING "${_whisper_key}" 0 16 _whisper_key)
set(_whisper_cached "${_cache}/whisper-cli-${_whisper_key}/whisper-cli")
set(MORVIX_WHISPER_CLI "${CMAKE_BINARY_DIR}/app/whisper-cli")

if(EXISTS "${_whisper_cached}")
  set(_whisper_source_dep "${_whisper_cached}")
elseif(EXISTS "${MORVIX_WHISPER_TGZ}")
  find_program(_ccache ccache)
  set(_launchers)
  if(_ccache)
    set(_launchers -DCMAKE_C_COMPILER_LAUNCHER=${_ccache} -DCMAKE_CXX_COMPILER_LAUNCHER=${_ccache})
  endif()
  ExternalProject_Add(whisper-cli-build
    URL "${MORVIX_WHISPER_TGZ}"
    URL_HASH SHA512=${_whisper_sha512}
    DOWNLOAD_EXTRACT_TIMESTAMP ON
    SOURCE_SUBDIR cpp/whisper.cpp
    CMAKE_ARGS ${_whisper_flags} ${_launchers}
    # Two jobs: it builds beside the project's own targets.
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target whisper-cli --parallel 2
    INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory "${_cache}/whisper-cli-${_whisper_key}"
    COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/bin/whisper-cli "${_whisper_cached}.tmp"
    COMMAND ${CMAKE_COMMAND} -E rename "${_whisper_cached}.tmp" "${_whisper_cached}"
    BUILD_BYPRODUCTS "${_whisper_cached}"
    LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
  set(_whisper_source_dep whisper-cli-build "${_whisper_cached}")
else()
  message(WARNING "whisper-cli is not built: ${MORVIX_WHISPER_TGZ} is missing (run scripts/install-deps)")
  return()
endif()

add_custom_command(OUTPUT "${MORVIX_WHISPER_CLI}"
  COMMAND ${CMAKE_COMMAND} -E copy "${_whisper_cached}" "${MORVIX_WHISPER_CLI}"
  DEPENDS ${_whisper_source_dep}
  COMMENT "whisper-cli beside morvix")
add_custom_target(whisper-cli ALL DEPENDS "${MORVIX_WHISPER_CLI}")
