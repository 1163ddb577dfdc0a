// One-time writes of variables: the cycle driver's step (plc_write.cpp).
#pragma once

// PLC thread, at the start of each cycle before the program runs: copies a
// staged batch of malvik_write_variables into its variables.
void plc_write_apply();
