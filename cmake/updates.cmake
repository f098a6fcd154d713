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
