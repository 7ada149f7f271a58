// The three locale categories that the interpreter follows: character types (VK_fold_locale), collation and numbers.
// The numeric category is switched to "C" wherever a number must be written with a full stop, and back on demand.
#pragma once

#include "vesk/base.h"

VESK_API char* VK_numeric_name;
VESK_API bool VK_numeric_standard;  // the category now behaves like "C"
VESK_API bool VK_numeric_local;     // the category is now the user's
VESK_API SV* VK_numeric_radix_sv;   // the decimal point, or null when it is "."

VESK_API char* VK_collation_name;
VESK_API U32 VK_collation_ix;  // counts changes of the collation; cached transforms start with it
VESK_API bool VK_collation_standard;
VESK_API STRLEN VK_collxfrm_base;  // a transform takes about base + mult * length bytes
VESK_API STRLEN VK_collxfrm_mult;

VESK_API bool VK_utf8locale;

// Returns 1, or 0 after falling back to "C", or -1 when that failed too.
VESK_API int Vesk_init_i18nl10n(int print_warnings);
VESK_API void Vesk_new_ctype(const char* name);
VESK_API void Vesk_new_collate(const char* name);
VESK_API void Vesk_new_numeric(const char* name);
VESK_API void Vesk_set_numeric_standard();
VESK_API void Vesk_set_numeric_local();
VESK_API void Vesk_set_numeric_radix();

// A new block (Vesk_malloc) of VK_collation_ix, the transform and a NUL; null on failure. The text ends in a NUL.
VESK_API char* Vesk_mem_collxfrm(const char* text, STRLEN length, STRLEN* transformed_length);
