# The build settings as a library of their own: `build_config` gives the header and links the values
# of the cache variables. A test program that lists ${TEST_BUILD_CONFIG_SOURCE} among its own sources
# gets the test values instead (an object file's definitions win over the archive's, which the
# linker then never pulls in).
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
  file(MAKE_DIRECTORY ${TEST_KEYS_DIR})
  if(NOT EXISTS ${TEST_KEYS_DIR}/manifest.pub)
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -outform DER
                    OUTPUT_FILE ${TEST_KEYS_DIR}/manifest.der RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "openssl could not make the test manifest key")
    endif()
    # The DER private key ends with the 32-byte seed; the public key is derived from it.
    execute_process(COMMAND sh -c "tail -c 32 manifest.der | base64 -w0 > manifest.seed && \
openssl pkey -inform DER -in manifest.der -pubout -outform DER | tail -c 32 | base64 -w0 > manifest.pub"
                    WORKING_DIRECTORY ${TEST_KEYS_DIR} RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "could not derive the test manifest key")
    endif()
  endif()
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
  # Test origins: fixed loopback ports that the tests' servers listen on.
  set(TEST_ORIGIN_PORT_BASE 47341 CACHE STRING "First loopback port of the test build's origins")
  math(EXPR _p1 "${TEST_ORIGIN_PORT_BASE}")
  math(EXPR _p2 "${TEST_ORIGIN_PORT_BASE} + 1")
  math(EXPR _p3 "${TEST_ORIGIN_PORT_BASE} + 2")
  math(EXPR _p4 "${TEST_ORIGIN_PORT_BASE} + 3")
  math(EXPR _p5 "${TEST_ORIGIN_PORT_BASE} + 4")
  set(CFG_SITE_ORIGIN "https://127.0.0.1:${_p1}")
  set(CFG_MIRROR_ORIGIN "https://127.0.0.1:${_p2}")
  set(CFG_ORVALDE_SITE_ORIGIN "https://127.0.0.1:${_p3}")
  set(CFG_ORVALDE_MIRROR_ORIGIN "https://127.0.0.1:${_p4}")
  set(CFG_TEST_SERVER_ORIGIN "https://127.0.0.1:${_p5}")
  set(TEST_BUILD_CONFIG_SOURCE ${CMAKE_BINARY_DIR}/build_config/test_values.cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.cpp.in ${TEST_BUILD_CONFIG_SOURCE} @ONLY)
  # What test code needs to know of the test build's settings.
  add_library(test_build_settings INTERFACE)
  target_compile_definitions(test_build_settings INTERFACE
    TEST_KEYS_DIR="${TEST_KEYS_DIR}"
    TEST_SITE_ORIGIN="${CFG_SITE_ORIGIN}" TEST_MIRROR_ORIGIN="${CFG_MIRROR_ORIGIN}"
    TEST_ORVALDE_SITE_ORIGIN="${CFG_ORVALDE_SITE_ORIGIN}" TEST_ORVALDE_MIRROR_ORIGIN="${CFG_ORVALDE_MIRROR_ORIGIN}"
    TEST_TEST_SERVER_ORIGIN="${CFG_TEST_SERVER_ORIGIN}"
    TEST_MANIFEST_PUBLIC_KEY="${CFG_MANIFEST_PUBLIC_KEY}")
endif()
