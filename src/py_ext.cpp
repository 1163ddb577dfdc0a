// Python bridge cycle hooks. Placeholder bodies until the bridge lands.
#include "malvik.h"

int __init_py_ext(int, char **) { return 0; }
int __retrieve_py_ext() { return 0; }
void __publish_py_ext() {}
void __cleanup_py_ext() {}
