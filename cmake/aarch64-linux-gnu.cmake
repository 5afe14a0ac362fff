# Cross-compiling for arm64 on amd64 with Debian's aarch64-linux-gnu
# toolchain, against a sysroot of bookworm's arm64 -dev packages (made by
# scripts/cross-arm64). Programs (protoc, grpc_cpp_plugin) come from the
# host; libraries, headers and pkg-config files from the sysroot. Tests run
# under qemu-user.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DROBOT_SYNC_SYSROOT=DIR ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ROBOT_SYNC_SYSROOT)
  set(ROBOT_SYNC_SYSROOT "$ENV{ROBOT_SYNC_SYSROOT}")
endif()
if(NOT ROBOT_SYNC_SYSROOT)
  message(FATAL_ERROR "set ROBOT_SYNC_SYSROOT to the arm64 sysroot (scripts/cross-arm64 makes one)")
endif()
# The checks CMake compiles at configure time need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROBOT_SYNC_SYSROOT)

set(CMAKE_SYSROOT "${ROBOT_SYNC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ROBOT_SYNC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ROBOT_SYNC_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ROBOT_SYNC_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ROBOT_SYNC_SYSROOT}/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${ROBOT_SYNC_SYSROOT}")
