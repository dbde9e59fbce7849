// The same host compiled as C++.
#include "headerhost.c"
