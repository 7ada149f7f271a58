// A version object is a hash blessed into "version": the list of its components, the text it came from, and the marks
// "qv" (dotted form), "alpha" and "vinf" (a component overflowed). Routines that take a version accept the hash or a
// reference to it, and those that return a value return a new one.
#pragma once

#include "vesk/base.h"

// Checks the grammar and returns the end of the version. On failure sets *error and returns `text`. Every pointer but
// the text may be null.
VESK_API const char* Vesk_prescan_version(const char* text, bool strict, const char** error, bool* qv,
                                          int* decimal_points, int* width, bool* alpha);
// Makes rv a reference to the version that starts at `text`; returns the text after it.
VESK_API const char* Vesk_scan_version(const char* text, SV* rv, bool qv);
VESK_API SV* Vesk_new_version(SV* from);
VESK_API SV* Vesk_upg_version(SV* sv, bool qv);  // in place
VESK_API HV* Vesk_vverify(SV* version);          // null unless it is well formed
VESK_API SV* Vesk_vnumify(SV* sv);
VESK_API SV* Vesk_vnormal(SV* sv);
VESK_API SV* Vesk_vstringify(SV* version);
VESK_API int Vesk_vcmp(SV* left, SV* right);

// Is sv an object of the class "version", or of one derived from it?
bool is_version_object(SV* sv);

// The checks that an extension's boot routine makes. `ax` is the stack index of its first argument.
VESK_API void Vesk_xs_version_bootcheck(U32 items, U32 ax, const char* version, STRLEN length);
VESK_API void Vesk_xs_apiversion_bootcheck(SV* module, const char* version, STRLEN length);
