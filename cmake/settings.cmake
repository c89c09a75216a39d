# Build settings: fixed at build time and checked here, so a bad value stops the configure step.

set(INSTALLER_TEAM_ID "QRV0000001" CACHE STRING "The maker's code-signing team identifier (10 of A-Z, 0-9)")
set(INSTALLER_DOWNLOAD_HOST "downloads.quorvel.example" CACHE STRING "Host, or host:port, of the download directory")
set(INSTALLER_SUPPORT_EMAIL "support@quorvel.example" CACHE STRING "The support address of the failure line")
set(INSTALLER_CA_FILE "" CACHE FILEPATH "Optional PEM file of extra trust anchors")
set(INSTALLER_TOOL_DIR "/usr/bin" CACHE PATH "Folder of hdiutil, codesign and ditto")
set(INSTALLER_SYSTEM_APPLICATIONS "/Applications" CACHE PATH "The system Applications folder")
set(INSTALLER_BUNDLE_ID "local.quorvel.launcher" CACHE STRING "The bundle identifier by which running copies of Tavrino are found")

option(INSTALLER_BUILD_TESTS "Build the tests" ON)
option(INSTALLER_BUILD_BENCH "Build the benchmarks" OFF)
option(INSTALLER_BUILD_FUZZ "Build the fuzz targets (clang)" OFF)
option(INSTALLER_WERROR "Treat warnings as errors" OFF)
set(INSTALLER_SANITIZE "" CACHE STRING "Sanitizers: empty, address (with undefined) or thread")

if(NOT INSTALLER_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
    message(FATAL_ERROR "INSTALLER_TEAM_ID must be exactly 10 characters of A-Z and 0-9, not '${INSTALLER_TEAM_ID}'")
endif()

# host or host:port; baseURL is https://HOST/downloads/. Characters that could end the host part
# (/, ?, #, @, spaces, quotes, backslashes) are refused.
if(NOT INSTALLER_DOWNLOAD_HOST MATCHES "^([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
    message(FATAL_ERROR "INSTALLER_DOWNLOAD_HOST must be a host name or host:port that gives an absolute https URL, not '${INSTALLER_DOWNLOAD_HOST}'")
endif()
if(INSTALLER_DOWNLOAD_HOST MATCHES ":([0-9]+)$")
    if(CMAKE_MATCH_1 EQUAL 0 OR CMAKE_MATCH_1 GREATER 65535)
        message(FATAL_ERROR "INSTALLER_DOWNLOAD_HOST has a port outside 1-65535: '${INSTALLER_DOWNLOAD_HOST}'")
    endif()
endif()

if(NOT INSTALLER_SUPPORT_EMAIL MATCHES "^[^ \t\r\n\"\\\\@]+@[^ \t\r\n\"\\\\@]+$")
    message(FATAL_ERROR "INSTALLER_SUPPORT_EMAIL must be one e-mail address, not '${INSTALLER_SUPPORT_EMAIL}'")
endif()

if(NOT INSTALLER_CA_FILE STREQUAL "" AND NOT EXISTS "${INSTALLER_CA_FILE}")
    message(FATAL_ERROR "INSTALLER_CA_FILE names a file that does not exist: '${INSTALLER_CA_FILE}'")
endif()

foreach(folder INSTALLER_TOOL_DIR INSTALLER_SYSTEM_APPLICATIONS)
    if(NOT IS_ABSOLUTE "${${folder}}" OR "${${folder}}" MATCHES "\"|\\\\")
        message(FATAL_ERROR "${folder} must be an absolute path, not '${${folder}}'")
    endif()
endforeach()

# Reverse-DNS: two or more labels of A-Z, a-z, 0-9 and "-", joined by single dots.
if(NOT INSTALLER_BUNDLE_ID MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "INSTALLER_BUNDLE_ID must be a bundle identifier: labels of letters, digits and hyphens joined by single dots, not '${INSTALLER_BUNDLE_ID}'")
endif()

if(INSTALLER_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(INSTALLER_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT INSTALLER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INSTALLER_SANITIZE must be empty, address or thread, not '${INSTALLER_SANITIZE}'")
endif()
