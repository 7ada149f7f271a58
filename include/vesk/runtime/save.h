// Pushing entries on the save stack. An entry is its payload words and then one type word, whose low bits name the
// SaveType and whose other bits may hold a small value. Leaving a scope, in order or by a die, undoes the entries from
// the top down. The stack moves as it grows, so whatever lives on it is addressed by offset.
#pragma once

#include <bit>
#include <type_traits>
#include <utility>

#include "vesk/compiler/op.h"
#include "vesk/compiler/pad.h"
#include "vesk/runtime/scope.h"
#include "vesk/runtime/signals.h"

enum SaveType : U32 {
#define SAVE_TYPE(name) SAVE_##name,
#include "vesk/runtime/save_types.def"
#undef SAVE_TYPE
};

// The layout of the type word.
namespace SaveWord {
inline constexpr int VALUE_SHIFT = 6;  // a count, an offset or a small integer
inline constexpr int BYTE_SHIFT = 8;   // a bool, an I8 or an I16
inline constexpr U32 TYPE_MASK = (1u << VALUE_SHIFT) - 1;
inline constexpr U32 VALUE_MAX = UV_MAX >> VALUE_SHIFT;
}  // namespace SaveWord

// Tells magic handlers that `local` is what calls them.
enum : U8 { LOCALIZING_NOT = 0, LOCALIZING_SAVE = 1, LOCALIZING_RESTORE = 2 };
VESK_API U8 VK_localizing;

// The flags for localising an element. The restore always runs set-magic.
enum : U32 {
    SAVE_ELEM_SET_MAGIC = 0x1,  // run set-magic on the new, undefined element
    SAVE_ELEM_KEEP_OLD = 0x2,   // leave the old element in place
};

// Makes room for entries of `words` words in all, for several pushes that need no check of their own.
[[gnu::always_inline]] inline void reserve_save_words(I32 words) {
    if (VK_savestack_max - VK_savestack_ix < words) [[unlikely]]
        Vesk_savestack_grow_cnt(words);
}

// Pushes one entry, from words in the order that save_types.def gives, into room that has been reserved.
template <class... Words>
[[gnu::always_inline]] inline void push_reserved_save_entry(U32 type_word, Words... payload) {
    constexpr I32 size = sizeof...(Words) + 1;
    I32 height = VK_savestack_ix;  // read once: the stores below might, for all the compiler knows, change it
    SaveEntry* entry = VK_savestack + height;
    ((entry++->word = std::bit_cast<U32>(payload)), ...);
    entry->word = type_word;
    VK_savestack_ix = height + size;
}

template <class... Words>
[[gnu::always_inline]] inline void push_save_entry(U32 type_word, Words... payload) {
    constexpr I32 size = sizeof...(Words) + 1;
    if (VK_savestack_max - VK_savestack_ix < size) [[unlikely]]
        Vesk_savestack_grow();
    push_reserved_save_entry(type_word, payload...);
}

// Saves an integer variable in the short entry when its value fits the type word, else in the long one.
[[gnu::always_inline]] inline void save_integer(I32* variable, SaveType small, SaveType large) {
    U32 value = *variable;
    if (value > SaveWord::VALUE_MAX) [[unlikely]]
        return push_save_entry(large, value, variable);
    push_save_entry(value << SaveWord::VALUE_SHIFT | small, variable);
}

// raise_temporaries_floor for the ops that enter a block, often once a turn of a loop.
[[gnu::always_inline]] inline void raise_temporaries_floor_in_line() {
    save_integer(&VK_tmps_floor, SAVE_INT_SMALL, SAVE_INT);
    VK_tmps_floor = VK_tmps_ix;
}

[[gnu::always_inline]] inline void enter_scope_with_temporaries_in_line() {
    enter_scope();
    raise_temporaries_floor_in_line();
}

VESK_API void Vesk_save_pushptr(void* pointer, int type);
VESK_API void Vesk_save_pushptrptr(void* first, void* second, int type);
VESK_API void Vesk_save_pushi32ptr(I32 integer, void* pointer, int type);
// Reserves room for `size` bytes and returns their byte offset from VK_savestack.
VESK_API I32 Vesk_save_alloc(I32 size, I32 pad);

// `local`: each returns the new value, which is undefined or empty and has the old one's container magic.
VESK_API SV* Vesk_save_scalar(GV* gv);
VESK_API SV* Vesk_save_svref(SV** slot);
VESK_API AV* Vesk_save_ary(GV* gv);
VESK_API HV* Vesk_save_hash(GV* gv);
VESK_API void Vesk_save_gp(GV* gv, bool empty);
VESK_API void Vesk_save_aelem_flags(AV* av, I32 index, SV** slot, U32 flags);
VESK_API void Vesk_save_helem_flags(HV* hv, SV* key, SV** slot, U32 flags);
VESK_API void Vesk_save_item(SV* sv);  // puts the present value back into the same scalar

// Delete an element at the end of the scope. Vesk_save_delete takes over its key, a block from Vesk_malloc.
VESK_API void Vesk_save_adelete(AV* av, I32 index);
VESK_API void Vesk_save_hdelete(HV* hv, SV* key);
VESK_API void Vesk_save_delete(HV* hv, char* key, I32 length);

// Put a native variable back as it is now.
VESK_API void Vesk_save_bool(bool* variable);
VESK_API void Vesk_save_I8(I8* variable);
VESK_API void Vesk_save_I16(I16* variable);
VESK_API void Vesk_save_I32(I32* variable);
VESK_API void Vesk_save_sptr(SV** variable);
VESK_API void Vesk_save_aptr(AV** variable);
VESK_API void Vesk_save_hptr(HV** variable);
VESK_API void Vesk_save_pptr(char** variable);
VESK_API void Vesk_save_vptr(void* variable);
// The same for a variable that owns what it points at: the caller overwrites it without freeing or releasing the old
// content, and whatever it holds at the end is dropped.
VESK_API void Vesk_save_generic_svref(SV** slot);
VESK_API void Vesk_save_generic_pvref(char** variable);
VESK_API void Vesk_save_shared_pvref(char** variable);

VESK_API void Vesk_save_set_svflags(SV* sv, U32 mask, U32 flags);
VESK_API void Vesk_save_clearsv(SV** pad_slot);
// The entry takes a reference of its own to the slot's scalar, which goes back into the slot at the end.
VESK_API void Vesk_save_padsv_and_mortalize(PadOffset offset);
VESK_API void Vesk_save_hints();
VESK_API void Vesk_save_destructor(void (*function)(void*), void* argument);
VESK_API void Vesk_save_destructor_x(void (*function)(void*), void* argument);

// Puts a pointer, integer, enum or bool variable back as it is now.
template <class Variable>
void save_variable(Variable& variable) {
    static_assert(std::is_scalar_v<Variable> && sizeof(Variable) <= sizeof(SaveEntry));
    if constexpr (std::is_same_v<Variable, bool>) {
        Vesk_save_bool(&variable);
    } else if constexpr (sizeof(Variable) == 1) {
        Vesk_save_I8(reinterpret_cast<I8*>(&variable));
    } else if constexpr (sizeof(Variable) == 2) {
        Vesk_save_I16(reinterpret_cast<I16*>(&variable));
    } else {
        push_save_entry(std::is_pointer_v<Variable> ? SAVE_VPTR : SAVE_I32, variable, &variable);
    }
}

// Gives such a variable another value until the scope ends.
template <class Variable>
void set_for_scope(Variable& variable, std::type_identity_t<Variable> value) {
    save_variable(variable);
    variable = value;
}

// Vesk_save_generic_svref for a slot of any value type.
template <class Value>
void save_counted_slot(Value*& slot) {
    Vesk_save_generic_svref(reinterpret_cast<SV**>(&slot));
}

// Hand something over to the current scope, which disposes of it when it ends.
template <class Value>
Value* release_at_scope_end(Value* sv) {
    push_save_entry(SAVE_FREESV, sv);
    return sv;
}

template <class Block>
Block* free_at_scope_end(Block* block) {
    push_save_entry(SAVE_FREEPV, block);
    return block;
}

inline void mortalize_at_scope_end(SV* sv) { push_save_entry(SAVE_MORTALIZESV, sv); }
inline void free_op_at_scope_end(OP* op) { push_save_entry(SAVE_FREEOP, op); }
inline void call_at_scope_end(void (*function)(void*), void* argument) {
    push_save_entry(SAVE_DESTRUCTOR_X, function, argument);
}

inline void save_current_op() { push_save_entry(SAVE_OP, VK_op); }
// Makes `pad` (usually VK_comppad) the current pad again at the end of the scope.
inline void save_comppad(AV* pad) { push_save_entry(SAVE_COMPPAD, pad); }
// What a call changes for its caller, the current pad and the floor of the temporaries, in one entry that puts both
// back at the end of the scope. The outermost call of a sub also has the scope hold the sub, and the same entry then
// drops that reference, once both are back; other calls leave that word null.
//
// The entry also names the op that made the call, whose target is the caller's scalar for the result when the caller
// reads its value at once, and the frame of the call, by which the call knows the entry at the bottom of its scope for
// its own before anything is undone.
namespace CallState {
enum : I32 { PAD, TEMPORARIES_FLOOR, HELD, CALL_OP, FRAME, WORDS = FRAME + 2 };
}
inline constexpr I32 CALL_STATE_WORDS = CallState::WORDS;
[[gnu::always_inline]] inline void save_call_state(SV* held, const OP* call, const void* frame) {
    push_save_entry(SAVE_CALL, VK_comppad, VK_tmps_floor, held, call, frame);
}

// The caller's scalar for the result of the call whose scope begins at `height`, or null.
[[gnu::always_inline]] inline SV* call_result_target(I32 height, const void* frame) {
    if (VK_savestack_ix < height + CALL_STATE_WORDS) return nullptr;
    const SaveEntry* entry = VK_savestack + height;
    if (entry[CALL_STATE_WORDS - 1].word != SAVE_CALL || entry[CallState::FRAME].pointer != frame) return nullptr;
    const auto* call = static_cast<const OP*>(entry[CallState::CALL_OP].pointer);
    if (!call->result_read_at_once) return nullptr;
    return static_cast<AV*>(entry[CallState::PAD].pointer)->array()[call->targ];
}

// `my`: brings a lexical of the current pad into scope, and clears or replaces it at the end. The caller may have the
// lexical at hand already, and may have reserved the room for its entry, one word, with others'. That short entry is
// for a lexical whose offset fits in its word; an op whose lexicals the compiler has seen fit may save them as short.
inline constexpr I32 SHORT_LEXICAL_WORDS = 1;
inline bool has_short_lexical_entry(PadOffset offset) { return offset <= SaveWord::VALUE_MAX; }
// The entry is its type word alone, so that an op bringing several lexicals into scope may write a run of them at once.
[[gnu::always_inline]] inline U32 short_lexical_entry(PadOffset offset) {
    return offset << SaveWord::VALUE_SHIFT | SAVE_CLEARSV;
}
[[gnu::always_inline]] inline void push_short_lexical_entry(PadOffset offset) {
    push_reserved_save_entry(short_lexical_entry(offset));
}
[[gnu::always_inline]] inline void save_short_lexical_reserved(PadOffset offset, SV* lexical) {
    push_short_lexical_entry(offset);
    lexical->clear_flags(SvFlag::PADSTALE);
}
[[gnu::always_inline]] inline void save_lexical_reserved(PadOffset offset, SV* lexical) {
    if (!has_short_lexical_entry(offset)) [[unlikely]]
        return Vesk_save_clearsv(VK_curpad + offset);
    save_short_lexical_reserved(offset, lexical);
}
inline void save_lexical(PadOffset offset, SV* lexical) {
    if (VK_savestack_max - VK_savestack_ix < SHORT_LEXICAL_WORDS) [[unlikely]]
        Vesk_savestack_grow();
    save_lexical_reserved(offset, lexical);
}
inline void save_lexical(PadOffset offset) { save_lexical(offset, VK_curpad[offset]); }

// Empties an array or a hash that only its pad knows, when that is a matter of giving back values that run no code
// and hold nothing. One with magic of any kind, a class or an aux record is left to the general way. Out of line, so
// that the scalars' way stays short where it is inlined.
[[gnu::noinline]] bool forget_plain_aggregate(SV* sv);

// A type byte above that of the richest scalar: an aggregate, a sub or another container, which need more than a flag.
inline constexpr U32 ABOVE_SCALAR_TYPES = SvFlag::TYPE & ~static_cast<U32>(SvType::PVMG);
static_assert(static_cast<U32>(SvType::PVMG) == 7, "the scalar types fill the low three bits of the type byte");
// What a lexical cannot simply forget: a destructor, a value that must stay, magic or a buffer that starts early.
inline constexpr U32 LEXICAL_CARE = SvFlag::OBJECT | SvFlag::READONLY | SvFlag::FAKE | SvFlag::MAGICAL | SvFlag::OOK;

// What is left once a lexical that only this pad knows is not a plain scalar. A strong reference goes when its
// referent has other owners, and an array or a hash is emptied when that runs no code; anything else is for the
// general way.
[[gnu::always_inline]] inline bool forget_other_lexical(SV* sv) {
    if (!sv->has(LEXICAL_CARE | SvFlag::WEAKREF | ABOVE_SCALAR_TYPES)) {  // so a reference, plain and strong
        if (sv->rv()->REFCNT <= 1) return false;
        std::exchange(sv->rv(), nullptr)->REFCNT--;
        sv->mark_only(SvFlag::PADSTALE);
        return true;
    }
    if (sv->type() > SvType::PVMG) [[unlikely]]
        return forget_plain_aggregate(sv);
    return false;
}

// Empties a lexical that only this pad knows when that is a matter of forgetting its content: no destructor, magic
// or shared buffer is involved. A plain scalar is settled by one test of its flags.
[[gnu::always_inline]] inline bool forget_lexical(SV* sv) {
    if (sv->REFCNT > 1) return false;
    U32 flags = sv->FLAGS;
    if (!(flags & (LEXICAL_CARE | SvFlag::ROK | ABOVE_SCALAR_TYPES))) [[likely]] {
        sv->FLAGS = (flags & ~SvFlag::CONTENT) | SvFlag::PADSTALE;
        return true;
    }
    return forget_other_lexical(sv);
}

// Undoes the short integer entry just below `index`, and gives the index below it.
[[gnu::always_inline]] inline I32 undo_short_integer(const SaveEntry* entries, I32 index) {
    *static_cast<U32*>(entries[index - 2].pointer) = entries[index - 1].word >> SaveWord::VALUE_SHIFT;
    return index - 2;
}

// The two entries of a foreach over a lexical: the variable's staleness, and the scalar that its slot held, which the
// value the loop left there gives way to. That value lives until the statement is over. Neither runs script code; each
// is given the first payload word of an entry that is already off the stack.
[[gnu::always_inline]] inline void restore_saved_flags(const SaveEntry* payload) {
    SV* sv = static_cast<SV*>(payload[0].pointer);
    sv->FLAGS = (sv->FLAGS & ~payload[1].word) | payload[2].word;
}

[[gnu::always_inline]] inline void restore_saved_pad_scalar(const SaveEntry* payload) {
    SV*& slot = static_cast<AV*>(payload[1].pointer)->array()[payload[2].word];
    mortal_in_line(std::exchange(slot, static_cast<SV*>(payload[0].pointer)));
}

// Undoes the run of `my` entries whose top one, just below `index`, has the type word `word`, down to `height` at
// most, with the pad read once for the run. False, with `index` above the entry, when that lexical needs the general
// way; else `index` is where the run stopped.
[[gnu::always_inline]] inline bool undo_lexical_run(const SaveEntry* entries, I32& index, I32 height, U32 word) {
    SV* const* pad = VK_curpad;
    while (forget_lexical(pad[word >> SaveWord::VALUE_SHIFT])) {
        if (--index <= height) return true;
        // Without its type, a `my` entry's word is the lexical's offset alone.
        word = entries[index - 1].word ^ SAVE_CLEARSV;
        if (word & SaveWord::TYPE_MASK) return true;
    }
    return false;
}

// The entries that the scope of a block, a foreach or a call's body mostly holds, undone without the general
// machinery, since nothing that they do runs script code, dies or looks at VK_tainted. Stops at the first other entry,
// and leaves it in place. Undoes from `index` down, and gives the index where it stopped: setting VK_savestack_ix is
// left to the caller, which may have more to undo first.
[[gnu::always_inline]] inline I32 undo_plain_entries_from(I32 index, I32 height) {
    const SaveEntry* entries = VK_savestack;
    while (index > height) {
        // A `my` is the commonest by far.
        U32 word = entries[index - 1].word;
        U32 type = word & SaveWord::TYPE_MASK;
        if (type == SAVE_CLEARSV) {
            if (!undo_lexical_run(entries, index, height, word)) break;
        } else if (type == SAVE_FREESV) {
            SV* sv = static_cast<SV*>(entries[index - 2].pointer);
            if (!sv || sv->REFCNT <= 1) break;  // the last reference: a destructor may run
            --sv->REFCNT;
            index -= 2;
        } else if (type == SAVE_INT_SMALL || type == SAVE_I32_SMALL) {
            index = undo_short_integer(entries, index);
        } else if (type == SAVE_INT || type == SAVE_I32) {
            *static_cast<U32*>(entries[index - 2].pointer) = entries[index - 3].word;
            index -= 3;
        } else if (type == SAVE_PADSV_AND_MORTALIZE) {
            index -= 4;
            restore_saved_pad_scalar(entries + index);
        } else if (type == SAVE_SET_SVFLAGS) {
            index -= 4;
            restore_saved_flags(entries + index);
        } else {
            break;
        }
    }
    return index;
}

[[gnu::always_inline]] inline void undo_plain_entries(I32 height) {
    VK_savestack_ix = undo_plain_entries_from(VK_savestack_ix, height);
}

// unwind_saves for the ops that leave a sub or a block or start a loop's next turn: what their scopes hold can mostly
// be undone right here, and what is left goes the usual way.
[[gnu::always_inline]] inline void unwind_saves_in_line(I32 height) {
    if (VK_savestack_ix <= height) return;
    undo_plain_entries(height);
    if (VK_savestack_ix > height) return Vesk_leave_scope(height);
    check_signals();
}

[[gnu::always_inline]] inline void leave_scope_in_line() { unwind_saves_in_line(VK_scopestack[--VK_scopestack_ix]); }

// leave_scope_in_line for the scope of a block, which mostly holds nothing but the temporaries floor that its entry
// saved: in the short entry, or in the long one when the floor does not fit it (it is -1 at the outermost level).
[[gnu::always_inline]] inline void leave_block_scope_in_line() {
    constexpr I32 SHORT_WORDS = 2, LONG_WORDS = 3;
    I32 height = VK_scopestack[VK_scopestack_ix - 1];
    I32 top = VK_savestack_ix;
    const SaveEntry* entries = VK_savestack;
    if (top - height == SHORT_WORDS && (entries[top - 1].word & SaveWord::TYPE_MASK) == SAVE_INT_SMALL) [[likely]] {
        undo_short_integer(entries, top);
    } else if (top - height == LONG_WORDS && entries[top - 1].word == SAVE_INT) {
        *static_cast<U32*>(entries[top - 2].pointer) = entries[top - 3].word;
    } else {
        return leave_scope_in_line();
    }
    VK_savestack_ix = height;
    --VK_scopestack_ix;
    check_signals();
}

// Undoes the call state that begins at `height`, all but the drop of the reference to the sub that it may hold, which
// it gives. The caller takes the entry off.
[[gnu::always_inline]] inline SV* undo_call_state_in_line(I32 height) {
    const SaveEntry* entry = VK_savestack + height;
    VK_tmps_floor = entry[CallState::TEMPORARIES_FLOOR].integer;
    set_current_pad(static_cast<AV*>(entry[CallState::PAD].pointer));
    return static_cast<SV*>(entry[CallState::HELD].pointer);
}

// unwind_saves for the scope of a call, which begins with the call state when the call was entered by an op: that
// entry is undone in line after the body's, and the rest goes the usual way. The reference to the sub that the call
// state of an outermost call holds is given, for the caller to drop with the frame's own, when nothing is to run
// before the caller does; else it is dropped here, and null given.
[[gnu::always_inline]] inline SV* unwind_call_scope(I32 height) {
    I32 call_state_end = height + CALL_STATE_WORDS;
    I32 top = undo_plain_entries_from(VK_savestack_ix, call_state_end);
    bool is_call_state = top == call_state_end && VK_savestack[top - 1].word == SAVE_CALL;
    if (is_call_state) [[likely]] {
        SV* held = undo_call_state_in_line(height);
        VK_savestack_ix = height;
        if (!VK_sig_pending) [[likely]]
            return held;
        release(held);
        VK_signalhook();
        return nullptr;
    }
    VK_savestack_ix = top;
    unwind_saves(height);
    return nullptr;
}

// Saves the warnings of VK_compiling and leaves a private copy in their place.
void save_compile_warnings();

VESK_API void Vesk_cx_dump(CONTEXT* frame);
