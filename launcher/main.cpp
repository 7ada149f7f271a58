// The launcher: all of the interpreter is in the library.
#include "vesk/engine/interpreter.h"

int main(int argc, char** argv, char** environment) { return dll_veskmain(argc, argv, environment); }
