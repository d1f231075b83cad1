# The firmware image halyard.elf, included from Core/CMakeLists.txt in the
# cross build. Expects HALYARD_APP_SOURCES and HALYARD_APP_INCLUDE_DIR.
#
# halyard_add_image(<name> [EXTRA_SOURCES <files>...] [EXCLUDE_FROM_ALL])
# links an image from the application, the start-up code and platform_chip.
# The tests link variants of the image with it (tests/image).

set_property(GLOBAL PROPERTY HALYARD_APP_SOURCES ${HALYARD_APP_SOURCES})
set_property(GLOBAL PROPERTY HALYARD_APP_INCLUDE_DIR ${HALYARD_APP_INCLUDE_DIR})

function(halyard_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 image "EXCLUDE_FROM_ALL" "" "EXTRA_SOURCES")
  get_property(app_sources GLOBAL PROPERTY HALYARD_APP_SOURCES)
  get_property(app_include_dir GLOBAL PROPERTY HALYARD_APP_INCLUDE_DIR)
  set(startup_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Startup)
  set(linker_script ${startup_dir}/STM32G070CBTX_FLASH.ld)
  set(exclude)
  if(image_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()

  add_executable(${name} ${exclude}
    ${app_sources}
    ${startup_dir}/startup_stm32g070cbtx.s
    ${image_EXTRA_SOURCES}
  )
  # The C runtime hooks are called only from the C library, which is not part
  # of the link-time optimisation; compiled without it, they stay visible.
  foreach(source IN LISTS app_sources)
    if(source MATCHES "/(syscalls|sysmem)\\.cpp$")
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS -fno-lto)
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${linker_script})
  target_include_directories(${name} PRIVATE ${app_include_dir})
  target_link_libraries(${name} PRIVATE platform_chip halyard_target_flags)
  target_link_options(${name} PRIVATE
    -T${linker_script}
    -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map
    -Wl,--cref
    -Wl,--print-memory-usage
  )
endfunction()

halyard_add_image(halyard)
# The image's fixed name and place: build/target/halyard.elf (the emulator
# and the flash command look for it there).
set_target_properties(halyard PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Flash budget: text + data <= 10 KiB; static RAM: data + bss <= 512 bytes.
set(HALYARD_FLASH_BUDGET 10240 CACHE STRING "Flash budget of the image in bytes")
set(HALYARD_RAM_BUDGET 512 CACHE STRING "Static RAM (.data + .bss) budget in bytes")
set(HALYARD_STACK_BUDGET 512 CACHE STRING "Worst-case stack depth budget in bytes")

add_custom_command(TARGET halyard POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:halyard> ${CMAKE_BINARY_DIR}/halyard.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:halyard> ${CMAKE_BINARY_DIR}/halyard.hex
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/size_report.sh $<TARGET_FILE:halyard>
          ${HALYARD_FLASH_BUDGET} ${HALYARD_RAM_BUDGET}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/halyard.bin ${CMAKE_BINARY_DIR}/halyard.hex ${CMAKE_BINARY_DIR}/halyard.map
  COMMENT "halyard: .bin, .hex and size report"
  VERBATIM
)

# Size and stack figures on demand (make size).
add_custom_target(size-report
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/size_report.sh $<TARGET_FILE:halyard>
          ${HALYARD_FLASH_BUDGET} ${HALYARD_RAM_BUDGET}
  COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/stack_report.py
          --elf $<TARGET_FILE:halyard>
          --su-dir $<TARGET_FILE_DIR:halyard>
          --su-dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/halyard.dir
          --objdump arm-none-eabi-objdump
          --budget ${HALYARD_STACK_BUDGET}
  DEPENDS halyard
  USES_TERMINAL
  VERBATIM
)
