// Searching and comparing byte strings. A string that is searched for often is compiled once, in place: it gets a
// Boyer-Moore skip table as magic, and notes its rarest byte. A string compiled with a tail ends in an added line
// feed, which also matches at the very end of the text.
#pragma once

#include "vesk/values/sv.h"

enum : U32 {
    FBM_TAIL = 0x0f,      // Vesk_fbm_compile
    FBM_MULTILINE = 0x01  // Vesk_fbm_instr: the tail may match at any line feed
};

// Copies up to an unescaped delimiter and returns its position. *length counts also what did not fit.
VESK_API char* Vesk_delimcpy(char* to, const char* to_end, const char* from, const char* from_end, int delimiter,
                             I32* length);
VESK_API char* Vesk_instr(const char* text, const char* needle);
VESK_API char* Vesk_ninstr(const char* text, const char* text_end, const char* needle, const char* needle_end);
VESK_API char* Vesk_rninstr(const char* text, const char* text_end, const char* needle, const char* needle_end);

// What a compiled string (SvFlag::VALID) keeps in its integer and number slots.
struct fbm_hints {
    I32 USEFUL;
    U32 PREVIOUS;  // where the rarest byte is
    U8 RARE;
};
inline fbm_hints& fbm_hints_of(const SV* sv) { return reinterpret_cast<fbm_hints&>(sv->iv()); }

// Makes sv a plain string, so pass a copy of any value that others can see. References and globs are left alone.
VESK_API void Vesk_fbm_compile(SV* sv, U32 flags);
// `little` is a string, compiled or not.
VESK_API char* Vesk_fbm_instr(const char* big, const char* big_end, SV* little, U32 flags);
VESK_API char* Vesk_screaminstr(SV* big, SV* little, I32 start_shift, I32 end_shift, I32* position, I32 last);

VESK_API I32 Vesk_foldEQ(const char* a, const char* b, I32 length);
VESK_API I32 Vesk_foldEQ_latin1(const char* a, const char* b, I32 length);
VESK_API I32 Vesk_foldEQ_locale(const char* a, const char* b, I32 length);
