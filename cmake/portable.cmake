# The portable build's programs (QUORVANEL_PORTABLE=ON): Boost, OpenSSL, zlib,
# {fmt} and the C++ runtime are linked in (see the top CMakeLists.txt); this
# adds what keeps the oldest glibc they need low, src/common/glibc_compat.cc.
# It is compiled into each program, not into a library: an archive member
# would be passed over before the C++ runtime asks for its symbols.
foreach(program getquorvanel getquorvanel-relay getquorvanel-sample-server)
  if(TARGET ${program})
    target_sources(${program} PRIVATE
                   ${CMAKE_SOURCE_DIR}/src/common/glibc_compat.cc)
  endif()
endforeach()
