/* A shared library with none of the runtime's exports, loaded by the host
 * tests to check the message about a missing export. */
__attribute__((visibility("default"))) int not_the_runtime(void) { return 42; }
