# The build settings as a library of their own: `build_config` gives the header and links the values
# of the cache variables. A test program that lists ${TEST_BUILD_CONFIG_SOURCE} among its own sources
# gets the test values of cmake/test_build_config.cpp.in instead (an object file's definitions win
# over the archive's, which the linker then never pulls in).

# make_manifest_key(DIR): an Ed25519 key for signing feeds, made once per folder and never
# committed: DIR/manifest.seed (base64 seed, make-feed --key) and DIR/manifest.pub (the public half
# in the form MANIFEST_PUBLIC_KEY takes).
function(make_manifest_key dir)
  file(MAKE_DIRECTORY ${dir})
  if(NOT EXISTS ${dir}/manifest.pub)
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -outform DER
                    OUTPUT_FILE ${dir}/manifest.der RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "openssl could not make a manifest key")
    endif()
    # The DER private key ends with the 32-byte seed; the public key is derived from it.
    execute_process(COMMAND sh -c "tail -c 32 manifest.der | base64 -w0 > manifest.seed && \
openssl pkey -inform DER -in manifest.der -pubout -outform DER | tail -c 32 | base64 -w0 > manifest.pub"
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "could not derive the manifest key")
    endif()
  endif()
endfunction()

# The demo's launcher checks feeds against a key of its own build folder (make demo signs its
# sample feeds with the seed).
if(LAUNCHER_DEMO)
  make_manifest_key(${CMAKE_BINARY_DIR}/demo-keys)
  file(READ ${CMAKE_BINARY_DIR}/demo-keys/manifest.pub MANIFEST_PUBLIC_KEY)
  string(STRIP "${MANIFEST_PUBLIC_KEY}" MANIFEST_PUBLIC_KEY)
endif()

# Everything the launcher fetches from its built-in origins comes over https; only a feed the
# player names through the environment may be a plain address.
foreach(v SITE_ORIGIN MIRROR_ORIGIN ORVALDE_SITE_ORIGIN ORVALDE_MIRROR_ORIGIN TEST_SERVER_ORIGIN)
  if(NOT "${${v}}" MATCHES "^https://")
    message(FATAL_ERROR "${v} must be an https origin, not `${${v}}`")
  endif()
endforeach()

set(_vars SITE_ORIGIN MIRROR_ORIGIN ORVALDE_SITE_ORIGIN ORVALDE_MIRROR_ORIGIN TEST_SERVER_ORIGIN
          MANIFEST_PUBLIC_KEY UPDATER_PUBKEY)
foreach(v ${_vars})
  set(CFG_${v} "${${v}}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.cpp.in ${CMAKE_BINARY_DIR}/build_config/values.cpp @ONLY)
add_library(build_config_values STATIC ${CMAKE_BINARY_DIR}/build_config/values.cpp)
target_include_directories(build_config_values PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
add_library(build_config INTERFACE)
target_include_directories(build_config INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(build_config INTERFACE build_config_values)

if(BUILD_TESTING)
  # Keys for the tests, made once per build folder and never committed: the manifest key as a
  # base64 seed file (make-feed --key), the updater key as a minisign key pair.
  set(TEST_KEYS_DIR ${CMAKE_BINARY_DIR}/test-keys)
  make_manifest_key(${TEST_KEYS_DIR})
  if(NOT EXISTS ${TEST_KEYS_DIR}/updater.pub)
    execute_process(COMMAND minisign -G -W -f -p updater.pub -s updater.key
                    WORKING_DIRECTORY ${TEST_KEYS_DIR} OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "minisign could not make the test updater key")
    endif()
  endif()
  file(READ ${TEST_KEYS_DIR}/manifest.pub CFG_MANIFEST_PUBLIC_KEY)
  string(STRIP "${CFG_MANIFEST_PUBLIC_KEY}" CFG_MANIFEST_PUBLIC_KEY)
  file(READ ${TEST_KEYS_DIR}/updater.pub _updater_pub HEX)
  execute_process(COMMAND base64 -w0 ${TEST_KEYS_DIR}/updater.pub OUTPUT_VARIABLE CFG_UPDATER_PUBKEY)
  string(STRIP "${CFG_UPDATER_PUBKEY}" CFG_UPDATER_PUBKEY)
  # Test origins: a loopback port nobody can listen on without root, so a request the test did
  # not point at its own server fails at once. The self-update's origins come from the
  # environment instead when a test sets them.
  set(_unreachable "https://127.0.0.1:1")
  foreach(v SITE_ORIGIN MIRROR_ORIGIN ORVALDE_SITE_ORIGIN ORVALDE_MIRROR_ORIGIN TEST_SERVER_ORIGIN)
    set(CFG_${v} "${_unreachable}")
  endforeach()
  set(TEST_BUILD_CONFIG_SOURCE ${CMAKE_BINARY_DIR}/build_config/test_values.cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/test_build_config.cpp.in ${TEST_BUILD_CONFIG_SOURCE} @ONLY)
endif()
