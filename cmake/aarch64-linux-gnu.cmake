# Toolchain for Linux on 64-bit ARM (aarch64), cross-built on a Debian
# machine of another architecture: Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed side by side
# with the machine's own (multiarch, `apt-get install libssl-dev:arm64`), in
# /usr/lib/aarch64-linux-gnu. scripts/package.sh installs both and uses this
# file for the linux-arm64 packages:
#
#   cmake -S . -B build-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
#
# The programs built run here under qemu-user, which is how the build writes
# the man pages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVANEL_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QUORVANEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVANEL_CROSS_TRIPLET}-g++)
# Debian's multiarch layout: libraries and their CMake files under
# /usr/lib/aarch64-linux-gnu, headers in /usr/include (architecture-specific
# ones in /usr/include/aarch64-linux-gnu, which the cross compiler searches).
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVANEL_CROSS_TRIPLET})
# Never the build machine's own libraries: a find in /usr/lib/x86_64-linux-gnu
# (through a pkg-config hint, say) would link the wrong architecture.
foreach(arch x86_64-linux-gnu i386-linux-gnu)
  list(APPEND CMAKE_IGNORE_PATH /usr/lib/${arch} /lib/${arch})
endforeach()
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${QUORVANEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# How the build machine runs what was built: with the C library and loader
# of Debian's arm64 packages (libc6:arm64, multiarch: the loader is
# /lib/ld-linux-aarch64.so.1, as on an arm64 machine), hence `-L /`. Not the
# cross toolchain's copy in /usr/aarch64-linux-gnu (libc6-arm64-cross, an
# older build): under qemu 7.2 its pthread_create never returns.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
