# Release packages from the portable build (scripts/package.sh drives it):
#   - the .deb files, through CPack: getquorvanel (the client and its man
#     page) and getquorvanel-relay (the development relay and its man page),
#     each with its copyright file (LICENSE) and THIRD-PARTY-NOTICES;
#   - the npm packages' folders under <build>/npm/: getquorvanel (the
#     launcher) and one per platform (the binary, copied in by the script),
#     each with LICENSE and THIRD-PARTY-NOTICES.
# Every version comes from project(): the one place to change it. A cross
# build (cmake/aarch64-linux-gnu.cmake) makes the same packages for its
# target, running the programs under CMAKE_CROSSCOMPILING_EMULATOR where the
# build needs their output (the man pages).
include(GNUInstallDirs)

# A build tree configured before the project named itself keeps the old
# placeholder in its cache; it gives way to the project's address.
if(QUORVANEL_PACKAGE_MAINTAINER STREQUAL "Quorvanel <support@${QUORVANEL_WEB_HOST}>")
  unset(QUORVANEL_PACKAGE_MAINTAINER CACHE)
endif()
set(QUORVANEL_PACKAGE_MAINTAINER
    "getquorvanel developers <maintainers@getquorvanel.dev>"
    CACHE STRING "Maintainer field of the .deb packages")
# The npm platforms that the main package lists as optional dependencies;
# each must be published (scripts/package.sh builds them all).
set(QUORVANEL_NPM_PLATFORMS "linux-x64;linux-arm64" CACHE STRING
    "npm platform packages (os-cpu) the getquorvanel package installs from")

# The target's processor as dpkg and npm (process.arch) name it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(deb_arch amd64)
  set(npm_cpu x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(deb_arch arm64)
  set(npm_cpu arm64)
else()
  message(FATAL_ERROR "no package name for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The man page: the help text and the README's environment variables.
set(manpage ${CMAKE_BINARY_DIR}/man/getquorvanel.1)
add_custom_command(
  OUTPUT ${manpage}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/manpage.sh $<TARGET_FILE:getquorvanel>
          ${CMAKE_SOURCE_DIR}/README.md ${manpage} ${CMAKE_CROSSCOMPILING_EMULATOR}
  COMMAND gzip -9nf ${manpage}
  DEPENDS getquorvanel ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_SOURCE_DIR}/packaging/manpage.sh
          ${CMAKE_SOURCE_DIR}/packaging/roff.awk
  COMMENT "Writing the man page"
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${manpage}.gz)

install(TARGETS getquorvanel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT client)
install(FILES ${manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)

# The relay's .deb: its one-line summary is the man page's NAME line too.
set(relay_summary "development relay for getquorvanel")
if(TARGET getquorvanel-relay)
  set(relay_manpage ${CMAKE_BINARY_DIR}/man/getquorvanel-relay.1)
  add_custom_command(
    OUTPUT ${relay_manpage}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/relay_manpage.sh
            $<TARGET_FILE:getquorvanel-relay> ${PROJECT_VERSION}
            ${relay_summary} ${relay_manpage} ${CMAKE_CROSSCOMPILING_EMULATOR}
    COMMAND gzip -9nf ${relay_manpage}
    DEPENDS getquorvanel-relay ${CMAKE_SOURCE_DIR}/packaging/relay_manpage.sh
            ${CMAKE_SOURCE_DIR}/packaging/roff.awk
    COMMENT "Writing the relay's man page"
    VERBATIM)
  add_custom_target(relay-manpage ALL DEPENDS ${relay_manpage}.gz)
  install(TARGETS getquorvanel-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT relay)
  install(FILES ${relay_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT relay)
endif()
# The sample server (the demo's and the package test's) ships in no package:
# no install rule names it.

# The licence: LICENSE as Debian's machine-readable copyright file in each
# .deb (its text indented, blank lines as " ."), and as it is in each npm
# package.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license}")
set(LICENSE_COPYRIGHT "${CMAKE_MATCH_1}")
# The notice starts at "Permission is hereby granted"; the title and the
# copyright line above it go into the paragraph's own fields.
string(FIND "${license}" "Permission is hereby granted" notice_start)
if(NOT LICENSE_COPYRIGHT OR notice_start LESS 0)
  message(FATAL_ERROR "LICENSE: no copyright line or no MIT permission notice")
endif()
string(SUBSTRING "${license}" ${notice_start} -1 notice)
string(STRIP "${notice}" notice)
string(REPLACE "\n\n" "\n.\n" notice "${notice}")
string(REPLACE "\n" "\n " LICENSE_TEXT " ${notice}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in
               ${CMAKE_BINARY_DIR}/doc/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/LICENSE)

# The notices of the libraries linked in, under the versions this build
# found: the target's own in a cross build.
set(notices ${CMAKE_BINARY_DIR}/doc/THIRD-PARTY-NOTICES)
execute_process(
  COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/third_party_notices.sh ${notices}
          ${OPENSSL_VERSION} ${Boost_VERSION} ${ZLIB_VERSION_STRING}
          ${fmt_VERSION} ${CMAKE_CXX_COMPILER_VERSION}
  RESULT_VARIABLE notices_status)
if(NOT notices_status EQUAL 0)
  message(FATAL_ERROR "packaging/third_party_notices.sh failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/third_party_notices.sh)

foreach(component client relay)
  set(package getquorvanel)
  if(component STREQUAL relay)
    set(package getquorvanel-relay)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${notices}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endforeach()

# .deb packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME getquorvanel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvanel)
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${QUORVANEL_WEB_HOST}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVANEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
file(WRITE ${CMAKE_BINARY_DIR}/deb-architecture "${deb_arch}\n")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binaries' symbol versions: libc6 only, since the rest is
# linked in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME getquorvanel)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "client of the Quorvanel webhook relay
getquorvanel opens a WebSocket to the Quorvanel relay service and replays
every webhook sent to your tunnel's public URL as an HTTP request to a web
server on localhost, sending the local answer back.")
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME getquorvanel-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
    "${relay_summary}
A small stand-in for the Quorvanel relay service (plain HTTP, one process),
so that getquorvanel can be tried and tested end to end on one machine.")
include(CPack)

# npm packages: the platform name as npm spells it (process.platform and
# process.arch), from the target system.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" npm_os)
set(NPM_PLATFORM ${npm_os}-${npm_cpu})
# Whole, since configure_file would read "@getquorvanel/@" as a variable.
set(NPM_PLATFORM_PACKAGE @getquorvanel/${NPM_PLATFORM})
set(NPM_OS ${npm_os})
set(NPM_CPU ${npm_cpu})
set(optional_dependencies "")
foreach(platform IN LISTS QUORVANEL_NPM_PLATFORMS)
  if(optional_dependencies)
    string(APPEND optional_dependencies ",\n")
  endif()
  string(APPEND optional_dependencies
         "    \"@getquorvanel/${platform}\": \"${PROJECT_VERSION}\"")
endforeach()
set(NPM_OPTIONAL_DEPENDENCIES "${optional_dependencies}")

set(npm_sources ${CMAKE_SOURCE_DIR}/packaging/npm)
set(npm_build ${CMAKE_BINARY_DIR}/npm)
configure_file(${npm_sources}/getquorvanel/package.json.in
               ${npm_build}/getquorvanel/package.json @ONLY)
configure_file(${npm_sources}/getquorvanel/bin/getquorvanel
               ${npm_build}/getquorvanel/bin/getquorvanel COPYONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
               GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${npm_sources}/README.md ${npm_build}/getquorvanel/README.md
               COPYONLY)
configure_file(${npm_sources}/platform/package.json.in
               ${npm_build}/${NPM_PLATFORM}/package.json @ONLY)
configure_file(${npm_sources}/platform/README.md
               ${npm_build}/${NPM_PLATFORM}/README.md @ONLY)
foreach(package getquorvanel ${NPM_PLATFORM})
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${npm_build}/${package}/LICENSE
                 COPYONLY)
  configure_file(${notices} ${npm_build}/${package}/THIRD-PARTY-NOTICES COPYONLY)
endforeach()
file(WRITE ${npm_build}/platform "${NPM_PLATFORM}\n")
