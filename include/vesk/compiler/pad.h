// A pad holds the lexicals, op targets and inner subs of one sub; ops address its slots by offset. A sub's pad list is
// an array: element 0 lists the names, element n is the pad for recursion depth n. Slot 0 of a sub's pad is its @_.
//
// A name is visible in a range of statement sequence numbers. A name that is found in an enclosing sub is captured:
// the inner sub gets a FAKE name of its own, whose slot is filled at once for a named sub, and at each cloning for an
// anonymous sub or a format. Pads move as they grow, and empty slots hold null or &VK_sv_undef.
#pragma once

#include "vesk/compiler/cv.h"
#include "vesk/compiler/op.h"
#include "vesk/values/av.h"

inline constexpr PadOffset NOT_IN_PAD = UINT32_MAX;

namespace PadNameFlag {
inline constexpr U32 MARKER = 0x40008000;  // both bits: the value is a pad name
inline constexpr U32 TYPED = 0x20000;      // its class is in the STASH field, counted
inline constexpr U32 OUR = 0x40000;        // its package is in the MAGIC field, counted
inline constexpr U32 STATE = 0x80000000;
inline constexpr U32 FAKE = SvFlag::FAKE;
}  // namespace PadNameFlag

namespace CaptureFlag {
inline constexpr U32 IN_ANON = 0x1;  // the lexical belongs to an anonymous sub
inline constexpr U32 MULTI = 0x2;    // it may come to have several instances
}  // namespace CaptureFlag

// A string with its sigil, or "&" for the slot of an anonymous sub or format. Two words lie in its number slot.
struct PadName : SV {
    static constexpr U32 UNDECIDED = UINT32_MAX;  // as low(): not yet introduced; as high(): its scope is still open

    U32* words() const { return reinterpret_cast<U32*>(&nv()); }
    U32& low() const { return words()[0]; }  // an own name is visible where low < sequence <= high
    U32& high() const { return words()[1]; }
    U32& parent_index() const { return words()[0]; }  // of a captured name: the slot to copy when cloning
    U32& capture_flags() const { return words()[1]; }

    char sigil() const { return *pv(); }
    bool is_code() const { return sigil() == '&'; }
    bool is_captured() const { return has(PadNameFlag::FAKE); }
    bool is_our() const { return has(PadNameFlag::OUR); }
    bool is_state() const { return has(PadNameFlag::STATE); }
    HV* declared_class() const { return has(PadNameFlag::TYPED) ? blessing() : nullptr; }
    HV* our_stash() const { return is_our() ? reinterpret_cast<HV*>(magic()) : nullptr; }
};

inline bool is_pad_name(const SV* sv) { return sv->has_all(PadNameFlag::MARKER); }

inline AV* pad_names(const AV* padlist) { return padlist->array()[0]->as<AV>(); }
inline AV* pad_at(const AV* padlist, I32 depth) { return padlist->array()[depth]->as<AV>(); }

// Null for a slot without a name. Element 0 of the names is no name: a long list keeps its index there.
inline PadName* pad_name_at(const AV* names, PadOffset offset) {
    if (offset == 0 || offset >= names->elements().size()) return nullptr;
    SV* name = names->array()[offset];
    return name && name != &VK_sv_undef ? name->as<PadName>() : nullptr;
}

VESK_API CV* VK_compcv;        // the sub being compiled
VESK_API AV* VK_comppad;       // the current pad, at run time too; VK_curpad is its vector
VESK_API AV* VK_comppad_name;  // the names of the sub being compiled
VESK_API I32 VK_padix;         // no temporary is free at or below this slot
VESK_API I32 VK_padix_floor;
VESK_API I32 VK_comppad_name_fill;   // the highest name that has been made visible
VESK_API I32 VK_comppad_name_floor;  // the highest name from before the current block
VESK_API I32 VK_min_intro_pending;   // the names that are declared but not yet visible; 0 for none
VESK_API I32 VK_max_intro_pending;
VESK_API bool VK_pad_reset_pending;
VESK_API bool VK_cv_has_eval;  // the sub being compiled may compile code when it runs
VESK_API U32 VK_cop_seqmax;    // the sequence number of the next statement

// Null is allowed.
inline void set_current_pad(AV* pad) {
    VK_comppad = pad;
    VK_curpad = pad ? pad->array() : nullptr;
}

inline PadName* compiling_pad_name(PadOffset offset) { return pad_name_at(VK_comppad_name, offset); }

inline void advance_statement_sequence() {
    if (++VK_cop_seqmax == PadName::UNDECIDED) VK_cop_seqmax = 0;
}

enum : U32 {
    PAD_NEW_CLONE = 0x1,     // for a closure: the compiler's counters are left alone
    PAD_NEW_SAVE = 0x2,      // the current pad comes back when the scope ends
    PAD_NEW_SAVE_SUB = 0x4,  // and so does VK_pad_reset_pending
};

// To Vesk_pad_add_name_pvn, with SvFlag::UTF8.
enum : U32 { PAD_ADD_OUR = 0x1, PAD_ADD_STATE = 0x2, PAD_ADD_NO_DUPLICATE_CHECK = 0x4 };

enum class PadTidy : I32 { sub, closure_prototype, format };

// Frees the pad lists that closures which have gone left for others.
void release_spare_padlists();
// Makes a pad list and makes its first pad the current one.
VESK_API AV* Vesk_pad_new(U32 flags);
// The kind is SvFlag::PADMY for a slot that is never reused, else SvFlag::PADTMP.
VESK_API PadOffset Vesk_pad_alloc(I32 op_type, U32 kind);
// A temporary that holds the name for a handle which an rv2gv op may create. Every pad of the sub shares it.
PadOffset pad_add_handle_name(SV* name);
VESK_API void Vesk_pad_free(PadOffset offset);
// Takes a temporary out of the pad. Unless drop_reference is set, the pad's reference is now the caller's.
VESK_API void Vesk_pad_swipe(PadOffset offset, bool drop_reference);
VESK_API PadOffset Vesk_pad_add_anon(CV* code, I32 op_type);  // takes over the reference

VESK_API PadOffset Vesk_pad_add_name_pvn(const char* name, STRLEN length, U32 flags, HV* type, HV* our_stash);
VESK_API PadOffset Vesk_pad_add_name_pv(const char* name, U32 flags, HV* type, HV* our_stash);
VESK_API PadOffset Vesk_pad_add_name_sv(SV* name, U32 flags, HV* type, HV* our_stash);
// The slot of the lexical that is visible here, capturing it if need be; or NOT_IN_PAD.
VESK_API PadOffset Vesk_pad_findmy_pvn(const char* name, STRLEN length, U32 flags);
VESK_API PadOffset Vesk_pad_findmy_pv(const char* name, U32 flags);
VESK_API PadOffset Vesk_pad_findmy_sv(SV* name, U32 flags);
VESK_API HV* Vesk_pad_compname_type(PadOffset offset);

// The topic of the running statement: a lexical $_ when one is visible, else the global.
VESK_API PadOffset Vesk_find_rundefsvoffset();
VESK_API SV* Vesk_find_rundefsv();
VESK_API SV* Vesk_find_rundefsv2(CV* cv, U32 sequence);

VESK_API void Vesk_pad_block_start(I32 full);
// Makes the pending names visible, and returns the sequence number of the statement that declared them.
VESK_API U32 Vesk_intro_my();
VESK_API void Vesk_pad_leavemy();
VESK_API void Vesk_pad_tidy(PadTidy type);

// Makes sure that there is a pad for this depth, which is at most one more than the deepest so far.
VESK_API void Vesk_pad_push(AV* padlist, I32 depth);
VESK_API CV* Vesk_cv_clone(CV* prototype);
VESK_API void Vesk_cv_undef(CV* cv);
VESK_API void Vesk_pad_fixup_inner_anons(AV* padlist, CV* old_cv, CV* new_cv);
VESK_API void Vesk_do_dump_pad(I32 level, VeskIO* file, AV* padlist, I32 full);
