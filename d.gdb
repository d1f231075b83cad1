set pagination off
set confirm off
target remote :3334
break main
continue
delete
watch uwTick
continue
bt
delete
rwatch *(unsigned int *)0x4000441c
continue
x/i $pc - 2
delete
stepi 3
monitor step-mode
monitor reset halt
maintenance flush register-cache
info registers pc
kill
