// What the files of the runtime share among themselves.
#pragma once

#include "vesk/vesk.h"

// A stash's value as a glob; null when it is absent or in short form.
inline GV* as_glob(SV* sv) { return sv && sv->is_glob() && sv->as<GV>()->gp() ? sv->as<GV>() : nullptr; }

inline bool is_named(const HV* stash, std::string_view name) { return stash->name() && stash->name()->text() == name; }
inline bool is_isa_glob(const GV* gv) { return gv->name() && gv->name()->text() == "ISA"; }

// The pattern whose captures are in force, or null.
inline REGEXP* current_match() { return VK_curpm ? VK_curpm->regex : nullptr; }

// The key of an element's magic.
inline std::string_view element_key(const MAGIC* mg) {
    if (mg->MG_LEN == HEf_SVKEY) return mg->payload<SV>()->text();
    return {mg->MG_PTR ? mg->MG_PTR : "", mg->MG_PTR ? static_cast<size_t>(mg->MG_LEN) : 0};
}

// The last match and the group that a variable such as `$1` or `$&` stands for by its name, when its value comes from
// the built-in engine and so is read without running any code of the script's; no pattern otherwise.
struct PlainCapture {
    REGEXP* rx = nullptr;
    I32 group = 0;
};
PlainCapture plainly_fetched_by_name(REGEXP* rx, const MAGIC* mg);

// The last match, when the built-in engine reads its groups, and so runs none of the script's code; else null.
inline REGEXP* plainly_read_match() {
    REGEXP* rx = current_match();
    return rx && rx->engine().numbered_buff_fetch == Vesk_reg_numbered_buff_fetch ? rx : nullptr;
}

// $1 to $9 are told by their one character: the group, or 0 for any other name.
inline I32 digit_group(const MAGIC* mg) {
    bool is_digit = mg->MG_LEN == 1 && mg->MG_PTR && mg->MG_PTR[0] >= '1' && mg->MG_PTR[0] <= '9';
    return is_digit ? mg->MG_PTR[0] - '0' : 0;
}

inline PlainCapture plainly_fetched_capture(const MAGIC* mg) {
    REGEXP* rx = plainly_read_match();
    if (!rx) return {};
    if (I32 group = digit_group(mg)) return {rx, group};
    return plainly_fetched_by_name(rx, mg);
}

// The records of magic on a value, if its type can carry any.
inline MAGIC* chain_of(const SV* sv) { return sv->type() >= SvType::PVMG ? sv->magic() : nullptr; }

// The magic of a variable such as `$1` or `$&` that reads the last match, when it is all the magic the variable has;
// else null. Ties and other magic are read the general way.
[[gnu::always_inline]] inline const MAGIC* match_variable_magic(const SV* sv) {
    const MAGIC* mg = chain_of(sv);
    return mg && !mg->next && mg->MG_VIRTUAL == builtin_vtable(MagicVtable::sv) ? mg : nullptr;
}

// Reading a capture variable, the commonest get of all, cannot die or run the script's code, and adds no magic while
// nothing is tainting: it needs no record on the save stack.
[[gnu::always_inline]] inline PlainCapture quickly_read_group(const SV* sv) {
    const MAGIC* mg = match_variable_magic(sv);
    if (!mg || VK_tainting || sv->is_shared_key()) return {};
    return plainly_fetched_capture(mg);
}

// Copies a capture variable such as `$1` into an ordinary scalar when that runs no code; false when it would. In line,
// since a list of captures copies one after another.
[[gnu::always_inline]] inline bool copied_capture_quickly(SV* target, const SV* variable) {
    PlainCapture capture = quickly_read_group(variable);
    if (!capture.rx) return false;
    if (!fetched_group_plainly(capture.rx, capture.group, target))
        Vesk_reg_numbered_buff_fetch(capture.rx, capture.group, target);
    return true;
}

void switch_argument_stack(AV* from, AV* to);

bool starts_like_identifier(std::string_view name, bool utf8);
void S_gv_init_slot(GV* gv, SvType slot);
void S_gv_setup_isa_magic(GV* gv);
// Null when the name is that of no built-in with a sub form. It takes either a stash or a glob.
GV* S_gv_add_core_sub(HV* stash, GV* gv, std::string_view name);

// Gives a new glob the magic and the values that its name calls for.
void init_special_name(GV* gv, HV* stash, std::string_view name, SvType slot);
// Whether a new glob of the main stash needs a module, and so must be in its stash for note_special_mention.
bool needs_tie_module(std::string_view name, SvType slot);
// What each mention of a name of the main stash sets off.
void note_special_mention(GV* gv, std::string_view name, SvType slot, bool is_new);

void init_signal_tables();

// Runs the die hook and unwinds, with a message that is complete.
[[noreturn]] void raise_exception(SV* exception);

// The locale is set up, and may complain, before there are hashes for the I/O system to keep its layers in.
inline bool can_use_io() { return VK_strtab; }

// Runs get-magic, and says whether the value could be an object or the name of a class.
bool has_content(SV* sv);
// These two run no get-magic. The first gives the class of an object or the stash that a name stands for, or null.
HV* class_of(SV* sv);
bool is_derived_from(SV* sv, std::string_view name, U32 flags);

inline constexpr int COMPONENT_DIGITS = 3;  // of a version in decimal form

// Vesk_vverify, but dies of an invalid object.
HV* verified_version(SV* version);

void XS_version_new(CV* cv);
void XS_version_stringify(CV* cv);
void XS_version_numify(CV* cv);
void XS_version_normal(CV* cv);
void XS_version_vcmp(CV* cv);
void XS_version_boolean(CV* cv);
void XS_version_noop(CV* cv);
void XS_version_is_alpha(CV* cv);
void XS_version_qv(CV* cv);
void XS_version_is_qv(CV* cv);

// "main::Foo" and "::Foo" both name the package Foo.
inline std::string_view without_main(std::string_view package) {
    while (package.starts_with("main::") || package.starts_with("::")) package.remove_prefix(package.find(':') + 2);
    return package;
}
