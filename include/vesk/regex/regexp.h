// A compiled pattern is a value. Its string is the pattern's text wrapped with its flags, as in "(?^i:abc)"; its body
// describes it to the outside and holds the captures of its last successful match. What actually matches belongs to an
// engine, and is reached only through the engine's table.
//
// A light copy shares the text and the program of its mother, which it keeps alive, and has captures of its own.
// All offsets count bytes from the start of the subject.
#pragma once

#include <array>
#include <optional>

#include "vesk/regex/flags.h"
#include "vesk/values/sv.h"

struct re_internal;
struct re_node;

// A group's place in the subject. It took part in the match only if neither offset is UNSET.
struct re_offs {
    static constexpr I32 UNSET = -1;

    I32 start;
    I32 end;

    bool is_set() const { return start != UNSET && end != UNSET; }
};

// A literal that every match contains, between two offsets (in characters) from the match's start.
struct re_substr {
    static constexpr I32 UNBOUNDED = INT32_MAX;

    I32 min_offset;
    I32 max_offset;
    SV* substr;       // as bytes; &VK_sv_undef when no byte string can contain it
    SV* utf8_substr;  // either form is made from the other when a subject needs it
    I32 end_shift;    // the characters that must follow it

    bool exists() const { return substr || utf8_substr; }
};

struct re_substrs {
    re_substr anchored;
    re_substr floating;
    re_substr check;  // repeats one of the two, and owns nothing
};

// Where a search of a studied subject left off.
struct re_scream_position {
    char** last_found;
    I32* index;
};

struct re_engine {
    REGEXP* (*compile)(SV* pattern, U32 flags);
    I32(*exec)
    (REGEXP* rx, char* start, char* subject_end, char* subject_start, I32 min_advance, SV* subject, void* data,
     U32 flags);
    char* (*intuit_start)(REGEXP* rx, SV* subject, char* from, char* subject_end, U32 flags,
                          re_scream_position* scream);
    SV* (*intuit_string)(REGEXP* rx);
    void (*free)(REGEXP* rx);
    void (*numbered_buff_fetch)(REGEXP* rx, I32 group, SV* target);
    void (*numbered_buff_store)(REGEXP* rx, I32 group, const SV* value);
    I32 (*numbered_buff_length)(REGEXP* rx, const SV* variable, I32 group);
    SV* (*named_buff)(REGEXP* rx, SV* name, SV* value, U32 flags);
    SV* (*named_buff_iter)(REGEXP* rx, const SV* last_name, U32 flags);
    SV* (*qr_package)(REGEXP* rx);
};

struct REGEXP_body {
    HV* STASH;
    ::MAGIC* MAGIC;
    STRLEN CUR;
    STRLEN LEN;
    const re_engine* ENGINE;
    REGEXP* MOTHER_RE;  // in a light copy, counted
    HV* PAREN_NAMES;    // from a name to its groups: a vector of I32 as the string, their count as the integer
    U32 EXTFLAGS;       // RegexFlag
    I32 MINLEN;         // the shortest subject that can match, in characters
    I32 MINLENRET;      // the shortest match
    U32 GOFS;           // how far before \G a match starts
    re_substrs* SUBSTRS;
    U32 NPARENS;
    U32 INTFLAGS;
    re_internal* PPRIVATE;
    U32 LASTPAREN;       // the highest group of the last match
    U32 LASTCLOSEPAREN;  // the group that it closed last
    SV* SUBJECT_COPY;    // counted, and maybe shared: the string in which the pattern ops keep SUBBEG
    re_offs* OFFS;       // the whole match, then the groups
    char* SUBBEG;        // null when the text was not kept
    I32 SUBLEN;
    U32 PRE_PREFIX : 4;  // where the pattern starts in the wrapped text
    U32 SEEN_EVALS : 28;
};
static_assert(sizeof(REGEXP_body) == 88);

struct REGEXP : SV {
    using Body = REGEXP_body;

    Body& fields() const { return *static_cast<Body*>(body); }
    const re_engine& engine() const { return *fields().ENGINE; }
    bool has_extflag(U32 any) const { return fields().EXTFLAGS & any; }
    Charset charset() const { return charset_of(fields().EXTFLAGS); }
    bool matched_utf8() const { return has_extflag(RegexFlag::MATCH_UTF8); }
    U32 group_count() const { return fields().NPARENS; }
    const re_offs& group(U32 number) const { return fields().OFFS[number]; }

    // The text between the wrapper's colon and its closing parenthesis.
    std::string_view pattern_text() const { return {pv() + fields().PRE_PREFIX, cur() - fields().PRE_PREFIX - 1}; }
};
static_assert(sizeof(REGEXP) == 16);

VESK_API const re_engine VK_core_reg_engine;
VESK_API const char* const VK_reg_extflags_name[32];

// How many code blocks a pattern compiled at run time may hold: those of the qr objects interpolated into it.
VESK_API I32 VK_reginterp_cnt;

// A match without groups keeps the text of a long subject only if the program can ask for it. Set when the program
// mentions $&, $`, $' or one of their ${^MATCH} forms, and when it mentions @- or @+.
VESK_API bool VK_sawampersand;
VESK_API bool VK_saw_match_offsets;

VESK_API SV* VK_utf8_foldable;      // inversion list of the characters that have a case
VESK_API HV* VK_utf8_foldclosures;  // from a fold, in UTF-8, to the code points that fold to it

// Highlights for an extension's debugging output, from VESK_RE_COLORS.
VESK_API const char* VK_colors[6];
VESK_API bool VK_colorset;
VESK_API void Vesk_reginitcolors();

// Compiles with the engine that the compiling scope's $^H{regcomp} names, else with the built-in one.
VESK_API REGEXP* Vesk_pregcomp(SV* pattern, U32 flags);
// Keeps a copy of the subject unless `no_save` is set.
VESK_API I32 Vesk_pregexec(REGEXP* rx, char* start, char* subject_end, char* subject_start, I32 min_advance,
                           SV* subject, U32 no_save);
VESK_API void Vesk_pregfree(REGEXP* rx);
// Releases what the body holds, for a value that is dying. The string is the caller's to free.
VESK_API void Vesk_pregfree2(REGEXP* rx);
// Makes `target`, or a new value when that is null, a light copy. What the target held before is released.
VESK_API REGEXP* Vesk_reg_temp_copy(REGEXP* target, REGEXP* rx);

// The operations of the built-in engine. A match must end at least min_advance bytes after `start`; `data` is the
// offset of \G for a subject without a pos.
VESK_API REGEXP* Vesk_re_compile(SV* source, U32 flags);
VESK_API I32 Vesk_regexec_flags(REGEXP* rx, char* start, char* subject_end, char* subject_start, I32 min_advance,
                                SV* subject, void* data, U32 flags);
VESK_API char* Vesk_re_intuit_start(REGEXP* rx, SV* subject, char* from, char* subject_end, U32 flags,
                                    re_scream_position* scream);
VESK_API SV* Vesk_re_intuit_string(REGEXP* rx);
VESK_API void Vesk_regfree_internal(REGEXP* rx);
VESK_API void Vesk_reg_numbered_buff_fetch(REGEXP* rx, I32 group, SV* target);

// A capture mostly goes into a value that still has room for it from the last one, which the caller has seen. The text
// lies in the value's own buffer when the value is the subject that it was captured from: then it is not written over.
[[gnu::always_inline]] inline bool wrote_capture_over(SV* target, std::string_view text, bool utf8) {
    if (text.data() < target->pv() + target->len() && text.data() + text.size() > target->pv()) return false;
    copy_bytes(target->pv(), text.data(), text.size());
    target->set_length(text.size());
    target->mark_only(utf8 ? SvFlag::STRING | SvFlag::UTF8 : SvFlag::STRING);
    return true;
}

[[gnu::always_inline]] inline bool wrote_capture_text(SV* target, std::string_view text, bool utf8) {
    return target->has_plain_room(text.size()) && wrote_capture_over(target, text, utf8);
}

// Whether the groups of a match may be copied as their bytes stand: the text was kept, and no \C can have torn a
// character, which is for the general fetch to check; nor can a taint have to be passed on.
[[gnu::always_inline]] inline bool has_plain_groups(const REGEXP_body& pattern) {
    return pattern.SUBBEG && !(pattern.EXTFLAGS & RegexFlag::CANY_SEEN) && !VK_tainting;
}

// The bytes of a group that took part in a match that has_plain_groups(), when its bounds lie in the kept text.
[[gnu::always_inline]] inline std::optional<std::string_view> kept_group_text(const REGEXP_body& pattern,
                                                                              re_offs bounds) {
    if (bounds.start > bounds.end || bounds.end > pattern.SUBLEN) return {};
    return std::string_view{pattern.SUBBEG + bounds.start, static_cast<size_t>(bounds.end - bounds.start)};
}

// The commonest fetch of all, a group or the whole match copied into a value that has room for it or is left
// undefined, while nothing is tainting. False when the rest of Vesk_reg_numbered_buff_fetch has to decide.
[[gnu::always_inline]] inline bool fetched_group_plainly(const REGEXP* rx, I32 group, SV* target) {
    const REGEXP_body& pattern = rx->fields();
    if (group < Capture::WHOLE || group > static_cast<I32>(pattern.NPARENS) || !has_plain_groups(pattern)) return false;
    re_offs bounds = pattern.OFFS[group];
    if (!bounds.is_set()) return target->took_plain_undef(&VK_sv_undef);
    std::optional<std::string_view> text = kept_group_text(pattern, bounds);
    return text && wrote_capture_text(target, *text, pattern.EXTFLAGS & RegexFlag::MATCH_UTF8);
}

VESK_API void Vesk_reg_numbered_buff_store(REGEXP* rx, I32 group, const SV* value);
VESK_API I32 Vesk_reg_numbered_buff_length(REGEXP* rx, const SV* variable, I32 group);
VESK_API SV* Vesk_reg_named_buff(REGEXP* rx, SV* name, SV* value, U32 flags);
VESK_API SV* Vesk_reg_named_buff_iter(REGEXP* rx, const SV* last_name, U32 flags);
VESK_API SV* Vesk_reg_qr_package(REGEXP* rx);

// What named_buff and named_buff_iter dispatch to. Each value returned is new.
VESK_API SV* Vesk_reg_named_buff_fetch(REGEXP* rx, SV* name, U32 flags);
VESK_API bool Vesk_reg_named_buff_exists(REGEXP* rx, SV* name, U32 flags);
VESK_API SV* Vesk_reg_named_buff_firstkey(REGEXP* rx, U32 flags);
VESK_API SV* Vesk_reg_named_buff_nextkey(REGEXP* rx, U32 flags);
VESK_API SV* Vesk_reg_named_buff_scalar(REGEXP* rx, U32 flags);
VESK_API SV* Vesk_reg_named_buff_all(REGEXP* rx, U32 flags);

// For extensions that walk the built-in engine's programs. The tables are indexed by node type; the two lists end in 0.
VESK_API const char* const VK_reg_name[];
VESK_API const U8 VK_regkind[];
VESK_API const std::array<U8, 25> VK_varies;
VESK_API const std::array<U8, 31> VK_simple;
VESK_API const std::array<U8, 15> VK_varies_bitmask;
VESK_API const std::array<U8, 15> VK_simple_bitmask;
VESK_API re_node* Vesk_regnext(re_node* node);
VESK_API SV* Vesk_regclass_swash(const REGEXP_body* pattern, const re_node* node, bool build, SV** description,
                                 SV** alternates);
VESK_API void Vesk_regdump(const REGEXP_body* pattern);
VESK_API void Vesk_regprop(const REGEXP_body* pattern, SV* target, const re_node* node);
