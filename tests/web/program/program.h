// A tiny program for the web interface's tests: a STRING the tests force
// (the page must show what it holds as text) and a BOOL that copies an
// input, so a force shows its effect.
#pragma once

#include "iec.h"

struct WEBTEST {
    STRING_CELL LABEL;  // any text, forced by the tests
    BOOL_CELL IN_1;
    BOOL_CELL OUT_1;    // IN_1, one cycle later
};

extern WEBTEST PANEL;
