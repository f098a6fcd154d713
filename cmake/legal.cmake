# Company details are settings of the build; a release passes its own values.
set(NIM_COMPANY_ADDRESS "Amsterdam, the Netherlands" CACHE STRING "The company's postal address, one line")
set(NIM_COMPANY_PRIVACY_EMAIL "privacy@nimbrel.example" CACHE STRING "The privacy contact address")
set(NIM_COMPANY_SUPPORT_EMAIL "support@nimbrel.example" CACHE STRING "The support contact address")
set(NIM_COMPANY_KVK_NUMBER "" CACHE STRING "The company's number in the Dutch trade register")
option(NIM_COMPANY_IN_FORMATION "The company is still in formation" OFF)
set(NIM_COPYRIGHT_YEAR "2026" CACHE STRING "The year in the copyright line")

if(NIM_COMPANY_IN_FORMATION)
  set(nim_in_formation 1)
else()
  set(nim_in_formation 0)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/nim_company.cpp TARGET_DIRECTORY nim_shared PROPERTIES
  COMPILE_DEFINITIONS "NIM_COMPANY_ADDRESS=\"${NIM_COMPANY_ADDRESS}\";NIM_COMPANY_PRIVACY_EMAIL=\"${NIM_COMPANY_PRIVACY_EMAIL}\";NIM_COMPANY_SUPPORT_EMAIL=\"${NIM_COMPANY_SUPPORT_EMAIL}\";NIM_COMPANY_KVK_NUMBER=\"${NIM_COMPANY_KVK_NUMBER}\";NIM_COMPANY_IN_FORMATION=${nim_in_formation};NIM_COPYRIGHT_YEAR=\"${NIM_COPYRIGHT_YEAR}\"")
# The licence files are looked for beside the code in a development run.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/nim_legal.cpp TARGET_DIRECTORY nim_shared PROPERTIES
  COMPILE_DEFINITIONS "NIM_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
