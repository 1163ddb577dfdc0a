// Debugger cycle hooks. Placeholder bodies until debug publication lands.
#include "malvik.h"

void __init_debug() {}
void __publish_debug() {}
void __retrieve_debug() {}
void __cleanup_debug() {}
