# Cross build for the STM32G070CB (Cortex-M0+) with Debian's gcc-arm-none-eabi
# and newlib. Used by the "target" preset.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")

set(HALYARD_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb")
set(CMAKE_C_FLAGS_INIT "${HALYARD_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${HALYARD_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${HALYARD_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${HALYARD_CPU_FLAGS}")

# No operating system to run a test program on: compiler checks build a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
