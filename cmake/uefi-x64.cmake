# Toolchain for freestanding PE32+ x64 UEFI images: clang emits COFF objects for a Windows
# target, lld-link writes the image. No C or C++ runtime is linked.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

find_program(UEFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(UEFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_CXX_COMPILER ${UEFI_CLANGXX})
set(CMAKE_LINKER ${UEFI_LLD_LINK})

# long is 32 bits on this target; the firmware's natural width is 64 bits (UINTN).

set(CMAKE_CXX_FLAGS_INIT
    "--target=x86_64-unknown-windows -ffreestanding -mno-red-zone -fno-stack-protector \
-mno-stack-arg-probe -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-unwind-tables \
-fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections")

set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_EXECUTABLE_SUFFIX ".efi")

# General registers only: firmware need not enable SSE (U-Boot leaves CR4.OSFXSR clear), and
# then every SSE instruction raises #UD. The routines that use the SHA extensions say so by
# attribute and run only where the firmware enabled them (services/x64/cpu_sha256.cpp).
# A plain variable rather than the initial flags, so that a build folder made before takes it.
set(UEFI_CPU_OPTIONS -mgeneral-regs-only)
