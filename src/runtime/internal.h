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
// $1 to $9 are told by their one character.
inline PlainCapture plainly_fetched_capture(const MAGIC* mg) {
    REGEXP* rx = current_match();
    if (!rx || rx->engine().numbered_buff_fetch != Vesk_reg_numbered_buff_fetch) return {};
    if (mg->MG_LEN == 1 && mg->MG_PTR && mg->MG_PTR[0] >= '1' && mg->MG_PTR[0] <= '9') return {rx, mg->MG_PTR[0] - '0'};
    return plainly_fetched_by_name(rx, mg);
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
