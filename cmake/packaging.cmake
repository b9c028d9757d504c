# Release packages from the portable build (scripts/package.sh drives it):
#   - the .deb files, through CPack: getquorvanel (the client and its man
#     page) and getquorvanel-relay (the development relay);
#   - the npm packages' folders under <build>/npm/: getquorvanel (the
#     launcher) and one per platform (the binary, copied in by the script).
# Every version comes from project(): the one place to change it.
include(GNUInstallDirs)

set(QUORVANEL_PACKAGE_MAINTAINER "Quorvanel <support@${QUORVANEL_WEB_HOST}>"
    CACHE STRING "Maintainer field of the .deb packages")
# The npm platforms that the main package lists as optional dependencies;
# each must be published (built by scripts/package.sh on that platform).
set(QUORVANEL_NPM_PLATFORMS "linux-x64" CACHE STRING
    "npm platform packages (os-cpu) the getquorvanel package installs from")

# The man page: the help text and the README's environment variables.
set(manpage ${CMAKE_BINARY_DIR}/man/getquorvanel.1)
add_custom_command(
  OUTPUT ${manpage}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/manpage.sh $<TARGET_FILE:getquorvanel>
          ${CMAKE_SOURCE_DIR}/README.md ${manpage}
  COMMAND gzip -9nf ${manpage}
  DEPENDS getquorvanel ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_SOURCE_DIR}/packaging/manpage.sh
  COMMENT "Writing the man page"
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${manpage}.gz)

install(TARGETS getquorvanel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT client)
install(FILES ${manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)
if(TARGET getquorvanel-relay)
  install(TARGETS getquorvanel-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT relay)
endif()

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
    "development relay for getquorvanel
A small stand-in for the Quorvanel relay service (plain HTTP, one process),
so that getquorvanel can be tried and tested end to end on one machine.")
include(CPack)

# npm packages: the platform name as npm spells it (process.platform and
# process.arch), from the target system.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" npm_os)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(npm_cpu x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(npm_cpu arm64)
else()
  message(FATAL_ERROR "no npm name for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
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
file(WRITE ${npm_build}/platform "${NPM_PLATFORM}\n")
