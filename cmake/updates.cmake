# The key every version file must be signed with: 64 hexadecimal digits (an Ed25519 public
# key). Release builds set their maker's key; the default's private half is held by nobody,
# so a build left at the default takes no update from the website.
set(NIM_UPDATE_PUBLIC_KEY "241f5387d67ca765df3d699b336ab6acfae622da61aff96ada4fb4f18fbcc6bd"
    CACHE STRING "Ed25519 public key (hex) that signs the update version files")
if(NOT NIM_UPDATE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "NIM_UPDATE_PUBLIC_KEY must be hexadecimal digits")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/nim_updates.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS NIM_UPDATE_PUBLIC_KEY_HEX="${NIM_UPDATE_PUBLIC_KEY}")

# Where the PC app reads its version file; only the host is a choice.
set(NIM_UPDATE_URL "https://nimbrel.app/updates/pc.json" CACHE STRING "Address of the PC app's version file")
if(NOT NIM_UPDATE_URL MATCHES "^https://[^/]+/updates/pc\\.json$")
  message(FATAL_ERROR "NIM_UPDATE_URL must be https://<host>/updates/pc.json")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/windows/companion/pc_updates.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS NIM_UPDATE_URL="${NIM_UPDATE_URL}")

# The update tests run their own HTTPS server, which needs libssl beside libcrypto.
pkg_check_modules(NIM_LIBSSL REQUIRED IMPORTED_TARGET libssl)
function(nim_updates_test_links)
  if(TARGET tests_updates)
    target_link_libraries(tests_updates PRIVATE PkgConfig::NIM_LIBSSL)
  endif()
endfunction()
cmake_language(DEFER CALL nim_updates_test_links)
