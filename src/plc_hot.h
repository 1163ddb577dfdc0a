// Locality of the cycle. After a period of sleep the caches and the TLBs
// have lost what the last cycle used, so a cycle costs about one memory
// fetch per cache line and one page walk per page it touches. The functions
// every cycle runs are placed side by side (MALVIK_CYCLE_CODE: one text
// section, which the linker keeps together ahead of the other code), and
// the words every cycle reads or writes in one data section of their own
// (MALVIK_CYCLE_DATA), a few lines of one page; state a cycle rarely needs
// stays elsewhere. Only placement changes: nothing here changes a layout, a
// name or what the code does. ELF builds only; elsewhere both are empty.
#pragma once

#if defined(__ELF__)
#define MALVIK_CYCLE_CODE __attribute__((section(".text.hot.malvik_cycle")))
#define MALVIK_CYCLE_DATA __attribute__((section("malvik_cycle_data")))
#else
#define MALVIK_CYCLE_CODE
#define MALVIK_CYCLE_DATA
#endif
