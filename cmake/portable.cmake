# The portable build's programs (QUORVANEL_PORTABLE=ON): Boost, OpenSSL, zlib
# and {fmt} are linked in for every target (see the top CMakeLists.txt); the
# programs that ship also take the C++ runtime, and what keeps the oldest
# glibc they need low, src/common/glibc_compat.cc. The tests and benchmarks
# keep the shared C++ runtime, which Google Benchmark's shared library uses.
# glibc_compat.cc is compiled into each program, not into a library: an
# archive member would be passed over before the C++ runtime asks for its
# symbols.
foreach(program getquorvanel getquorvanel-relay getquorvanel-sample-server)
  if(TARGET ${program})
    target_sources(${program} PRIVATE
                   ${CMAKE_SOURCE_DIR}/src/common/glibc_compat.cc)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endforeach()
