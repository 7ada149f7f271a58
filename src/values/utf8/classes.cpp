// The classes of Unicode characters. Each is a swash that is loaded when it is first asked.
#include "vesk/vesk.h"

// Answers whether a character belongs to a class such as letters or digits, for text in UTF-8 and
// for bare code points. The UTF-8 tests mainly go through has_property, which loads the swash of a
// class into one of these pointers on first use and finds it there on later calls. Tests on code
// points that need a property encode the number into a small buffer and hand it to the UTF-8 test,
// so both forms agree. The pointers start out null, are shared by the whole program, and are not
// released here.
SV* VK_utf8_idstart;
SV* VK_utf8_xidstart;
SV* VK_utf8_vesk_idstart;
SV* VK_utf8_quotemeta;
SV* VK_utf8_alnum;
SV* VK_utf8_idcont;
SV* VK_utf8_xidcont;
SV* VK_utf8_alpha;
SV* VK_utf8_space;
SV* VK_utf8_digit;
SV* VK_utf8_upper;
SV* VK_utf8_lower;
SV* VK_utf8_graph;
SV* VK_utf8_print;
SV* VK_utf8_punct;
SV* VK_utf8_xdigit;
SV* VK_utf8_mark;
SV* VK_utf8_X_begin;
SV* VK_utf8_X_extend;
SV* VK_utf8_X_prepend;
SV* VK_utf8_X_non_hangul;
SV* VK_utf8_X_L;
SV* VK_utf8_X_LV;
SV* VK_utf8_X_LVT;
SV* VK_utf8_X_T;
SV* VK_utf8_X_V;
SV* VK_utf8_X_LV_LVT_V;

// The swash is taken by reference so that a newly loaded one lands in the caller's global. A
// global must go with one property name: if two tests shared a pointer under different names,
// whichever ran first would decide what both look up.
static bool has_property(const U8* text, SV*& swash, const char* name) {
    // Malformed text belongs to no class. The check comes first because Vesk_swash_fetch relies on
    // the length that the start byte promises. Surrogates and noncharacters count as well formed
    // and go on to the lookup.
    if (!Vesk_is_utf8_char(text)) return false;
    // One bit and no "none" value ask for a yes-or-no property, so the fetch below yields 0 or 1.
    // Vesk_swash_init returns a counted reference, which the global then holds.
    if (!swash) replace_and_release(swash, Vesk_swash_init("utf8", name, &VK_sv_undef, 1, 0));
    return Vesk_swash_fetch(swash, text, true);
}

// The underscore is accepted before the property is consulted, so it needs no swash.
bool Vesk_is_utf8_idfirst(const U8* text) { return *text == '_' || has_property(text, VK_utf8_idstart, "IdStart"); }
bool Vesk_is_utf8_xidfirst(const U8* text) { return *text == '_' || has_property(text, VK_utf8_xidstart, "XIdStart"); }
// Unlike the two tests above, this one makes no exception for the underscore; the property alone
// decides.
bool Vesk__is_utf8__vesk_idstart(const U8* text) { return has_property(text, VK_utf8_vesk_idstart, "_Vesk_IDStart"); }
bool Vesk__is_utf8_quotemeta(const U8* text) { return has_property(text, VK_utf8_quotemeta, "_Vesk_Quotemeta"); }
bool Vesk_is_utf8_alnum(const U8* text) { return has_property(text, VK_utf8_alnum, "IsWord"); }
bool Vesk_is_utf8_idcont(const U8* text) { return has_property(text, VK_utf8_idcont, "IdContinue"); }
bool Vesk_is_utf8_xidcont(const U8* text) { return has_property(text, VK_utf8_xidcont, "XIdContinue"); }
bool Vesk_is_utf8_alpha(const U8* text) { return has_property(text, VK_utf8_alpha, "IsAlpha"); }
bool Vesk_is_utf8_space(const U8* text) { return has_property(text, VK_utf8_space, "IsXVeskSpace"); }
bool Vesk_is_utf8_digit(const U8* text) { return has_property(text, VK_utf8_digit, "IsDigit"); }
bool Vesk_is_utf8_upper(const U8* text) { return has_property(text, VK_utf8_upper, "IsUppercase"); }
bool Vesk_is_utf8_lower(const U8* text) { return has_property(text, VK_utf8_lower, "IsLowercase"); }
bool Vesk_is_utf8_graph(const U8* text) { return has_property(text, VK_utf8_graph, "IsGraph"); }
bool Vesk_is_utf8_print(const U8* text) { return has_property(text, VK_utf8_print, "IsPrint"); }
bool Vesk_is_utf8_punct(const U8* text) { return has_property(text, VK_utf8_punct, "IsPunct"); }
bool Vesk_is_utf8_xdigit(const U8* text) { return has_property(text, VK_utf8_xdigit, "IsXDigit"); }
bool Vesk_is_utf8_mark(const U8* text) { return has_property(text, VK_utf8_mark, "IsM"); }

bool Vesk_is_utf8_X_begin(const U8* text) { return has_property(text, VK_utf8_X_begin, "_X_Begin"); }
bool Vesk_is_utf8_X_extend(const U8* text) { return has_property(text, VK_utf8_X_extend, "_X_Extend"); }
// A name with an equals sign selects the characters for which a Unicode property has that one
// value.
bool Vesk_is_utf8_X_prepend(const U8* text) { return has_property(text, VK_utf8_X_prepend, "GCB=Prepend"); }
// The value is a negative one: characters without a Hangul syllable type pass, so "A" does and a
// Hangul syllable does not.
bool Vesk_is_utf8_X_non_hangul(const U8* text) {
    return has_property(text, VK_utf8_X_non_hangul, "HST=Not_Applicable");
}
bool Vesk_is_utf8_X_L(const U8* text) { return has_property(text, VK_utf8_X_L, "GCB=L"); }
bool Vesk_is_utf8_X_LV(const U8* text) { return has_property(text, VK_utf8_X_LV, "GCB=LV"); }
bool Vesk_is_utf8_X_LVT(const U8* text) { return has_property(text, VK_utf8_X_LVT, "GCB=LVT"); }
bool Vesk_is_utf8_X_T(const U8* text) { return has_property(text, VK_utf8_X_T, "GCB=T"); }
bool Vesk_is_utf8_X_V(const U8* text) { return has_property(text, VK_utf8_X_V, "GCB=V"); }
bool Vesk_is_utf8_X_LV_LVT_V(const U8* text) { return has_property(text, VK_utf8_X_LV_LVT_V, "_X_LV_LVT_V"); }

// Looking at the first byte is enough, because a character of several bytes starts with 0x80 or
// more. This test and the three below load no swash.
bool Vesk_is_utf8_ascii(const U8* text) { return is_ascii(*text); }
bool Vesk_is_utf8_vesk_space(const U8* text) { return is_space(*text); }
bool Vesk_is_utf8_vesk_word(const U8* text) { return is_word(*text); }
bool Vesk_is_utf8_posix_digit(const U8* text) { return is_digit(*text); }

// Unicode's control characters lie below U+00A0, so no table is needed. U+0085 is C2 85, which is
// joined to 0x85 and tested as Latin-1. The second byte is read only after a start byte that calls
// for it, so text must hold a whole character.
bool Vesk_is_utf8_cntrl(const U8* text) {
    return utf8_is_latin1_start(*text) ? is_cntrl_l1(utf8_from_pair(text[0], text[1])) : is_cntrl(*text);
}

// Lets a code point use a test written for UTF-8: 0xE9 becomes C3 A9 and a NUL.
static bool passes(UV code, bool (*test)(const U8*)) {
    // The extra byte is for the NUL, written where utf8_put says the character ends.
    U8 text[UTF8_MAX_BYTES + 1];
    *utf8_put(text, code) = '\0';
    return test(text);
}

// The number can be compared directly here and in the next test, without encoding it.
bool Vesk_is_uni_ascii(UV code) { return is_ascii(code); }
bool Vesk_is_uni_cntrl(UV code) { return is_cntrl_l1(code); }
bool Vesk_is_uni_alnum(UV code) { return passes(code, Vesk_is_utf8_alnum); }
bool Vesk_is_uni_idfirst(UV code) { return passes(code, Vesk_is_utf8_idfirst); }
bool Vesk_is_uni_alpha(UV code) { return passes(code, Vesk_is_utf8_alpha); }
bool Vesk_is_uni_space(UV code) { return passes(code, Vesk_is_utf8_space); }
bool Vesk_is_uni_digit(UV code) { return passes(code, Vesk_is_utf8_digit); }
bool Vesk_is_uni_upper(UV code) { return passes(code, Vesk_is_utf8_upper); }
bool Vesk_is_uni_lower(UV code) { return passes(code, Vesk_is_utf8_lower); }
bool Vesk_is_uni_graph(UV code) { return passes(code, Vesk_is_utf8_graph); }
bool Vesk_is_uni_print(UV code) { return passes(code, Vesk_is_utf8_print); }
bool Vesk_is_uni_punct(UV code) { return passes(code, Vesk_is_utf8_punct); }
bool Vesk_is_uni_xdigit(UV code) { return passes(code, Vesk_is_utf8_xdigit); }

// The _lc tests forward to the plain ones and consult no locale, so a change to a plain test
// changes its _lc form too.
bool Vesk_is_uni_ascii_lc(UV code) { return Vesk_is_uni_ascii(code); }
bool Vesk_is_uni_cntrl_lc(UV code) { return Vesk_is_uni_cntrl(code); }
bool Vesk_is_uni_alnum_lc(UV code) { return Vesk_is_uni_alnum(code); }
bool Vesk_is_uni_idfirst_lc(UV code) { return Vesk_is_uni_idfirst(code); }
bool Vesk_is_uni_alpha_lc(UV code) { return Vesk_is_uni_alpha(code); }
bool Vesk_is_uni_space_lc(UV code) { return Vesk_is_uni_space(code); }
bool Vesk_is_uni_digit_lc(UV code) { return Vesk_is_uni_digit(code); }
bool Vesk_is_uni_upper_lc(UV code) { return Vesk_is_uni_upper(code); }
bool Vesk_is_uni_lower_lc(UV code) { return Vesk_is_uni_lower(code); }
bool Vesk_is_uni_graph_lc(UV code) { return Vesk_is_uni_graph(code); }
bool Vesk_is_uni_print_lc(UV code) { return Vesk_is_uni_print(code); }
bool Vesk_is_uni_punct_lc(UV code) { return Vesk_is_uni_punct(code); }
bool Vesk_is_uni_xdigit_lc(UV code) { return Vesk_is_uni_xdigit(code); }
