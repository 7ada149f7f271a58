// The launcher is linked against this library in place of the interpreter's: it holds the one entry the launcher
// calls, and its name is the path of the interpreter's library beside the launcher. The loader opens that file at
// once and binds the call there; this body is never loaded.
#include "vesk/engine/interpreter.h"

#include <cstdlib>

int dll_veskmain(int, char**, char**) { abort(); }
