# Cross build of quorvane for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the tests run
# under qemu-user (Debian's qemu-user), which also starts the program for them. Linked against
# the cross C library, which qemu loads from its sysroot: a static glibc program cannot load the
# user's locale, so it would not know that a terminal speaks UTF-8.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing on this machine starts an ARM binary by itself (no binfmt_misc handler), so every
# start goes through the emulator: the tests, their discovery, and the program the tests start.
find_program(QEMU_AARCH64_PROGRAM qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64_PROGRAM} -L ${CMAKE_FIND_ROOT_PATH})
