/* The memory guard's test image: the link symbols of the firmware's own map
 * (static data, heap start, stack reserve), with the stack top below the end
 * of RAM so that RAM above it can be written, and .bss ending 4 bytes short
 * of an 8-byte boundary so that a gap lies before _end. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 36K
}
_estack = ORIGIN(RAM) + LENGTH(RAM) - 0x1000;
_Min_Stack_Size = 0x400;
_stack_limit = _estack - _Min_Stack_Size;  /* for the routines: one symbol, one relocation */
ENTRY(Reset_Handler)
SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  .data : { . = ALIGN(4); _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT> FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { . = ALIGN(4); _sbss = .; *(.bss*) . = ALIGN(4); _ebss = .; } > RAM
  ._user_heap_stack (NOLOAD) : { . = ALIGN(8); _end = .; } > RAM
  /DISCARD/ : { *(.ARM.*) }
}
