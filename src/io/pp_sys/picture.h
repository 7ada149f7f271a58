// The compiled form of a format's picture: a list of words, each a code or the argument of the code before it.
// The codes walk through the picture's text as they go, so literals are not stored a second time.
#pragma once

#include "vesk/runtime/magic.h"

enum FormatCode : U32 {
    FC_END,
    FC_LINE_START,
    FC_LITERAL,        // length
    FC_SKIP,           // length
    FC_FETCH,          // the field's size; takes the next argument
    FC_CHECK_NEWLINE,  // measures the item of an @ field
    FC_CHECK_CHOP,     // ... and of a ^ field
    FC_SPACE,          // pads the rest of the field
    FC_HALF_SPACE,
    FC_ITEM,
    FC_CHOP,       // removes what was used from the argument
    FC_LINE_GLOB,  // @*
    FC_DECIMAL,    // a NumberFormat
    FC_NEWLINE,
    FC_BLANK,  // 0 to suppress an empty line; otherwise to repeat the line until it is empty
    FC_MORE,
    FC_ZERO_DECIMAL,  // a NumberFormat
    FC_LINE_SINGLE,   // ^*
};

namespace NumberFormat {
inline constexpr U32 DIGITS = 0x1FFFFFFF;  // after the point
inline constexpr U32 POINT = 0x20000000;
inline constexpr U32 BLANK_IF_UNDEFINED = 0x40000000;
}  // namespace NumberFormat

// Compiles the picture unless it is unchanged. The magic's pointer is the words, and its object the text they are for.
MAGIC* S_compile_format_picture(SV* picture);
