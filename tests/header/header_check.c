/* Compiled by the header tests in every C and C++ dialect named there,
 * with -pedantic and warnings as errors: malvik.h must stay valid in all
 * of them, and its helpers must decode the codes of this build. */
#include <malvik.h>

#if !defined(MALVIK_VERSION_MAJOR) || !defined(MALVIK_VERSION_MINOR) || !defined(MALVIK_VERSION_PATCH)
#error "malvik.h does not give the version"
#endif

/* Checked while compiling: a false condition makes an array of size -1. */
typedef char time_spec_is_8_bytes[sizeof(TimeSpec) == 8 ? 1 : -1];
typedef char string_base_is_16[MALVIK_TYPE_STRING == 16 ? 1 : -1];

int main(void) {
    static uint8_t sample[3] = {1, 1, 'x'};
    const char *version = MALVIK_VERSION_STRING;
    uint32_t bytes = malvik_sample_size(MALVIK_TYPE_BOOL, sample[0]) +
                     malvik_sample_size(MALVIK_TYPE_STRING + MALVIK_TYPE_POINTER, sample[1]);
    (void)sizeof(time_spec_is_8_bytes);
    (void)sizeof(string_base_is_16);
    /* One BOOL and a pointer STRING of one character: 1 + 2 bytes. */
    return bytes == 3 && malvik_value_size(MALVIK_TYPE_TIME) == 8 && malvik_value_size(MALVIK_TYPE_SKIPPED) == 0 &&
                   malvik_value_size(MALVIK_TYPE_BASE_DATE_AND_TIME + MALVIK_TYPE_OUTPUT_POINTER) == 8 &&
                   malvik_type_name(MALVIK_TYPE_BASE_TIME_OF_DAY + MALVIK_TYPE_POINTER)[0] == 'T' &&
                   malvik_type_name(MALVIK_TYPE_SKIPPED) == 0 &&
                   version[0] != '\0'
               ? 0
               : 1;
}
