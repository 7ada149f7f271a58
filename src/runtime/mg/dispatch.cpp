// The tables of magic, and the dispatchers that walk a value's chain and call its handlers.
#include "runtime/byte_table.h"
#include "runtime/internal.h"

magic_vtable VK_magic_vtables[MAGIC_VTABLE_COUNT] = {
#define MAGIC_VTABLE(name, ...) {__VA_ARGS__},
#include "vesk/runtime/magic_vtables.def"
#undef MAGIC_VTABLE
};

const char* const VK_magic_vtable_names[MAGIC_VTABLE_COUNT] = {
#define MAGIC_VTABLE(name, ...) #name,
#include "vesk/runtime/magic_vtables.def"
#undef MAGIC_VTABLE
};

static constexpr U8 data_of_kind(int type) {
    switch (type) {
#define MAGIC_KIND(name, letter, dump_name, vtable, traits) \
    case letter:                                            \
        return static_cast<U8>(MagicVtable::vtable) | MagicTrait::traits;
#include "vesk/runtime/magic_kinds.def"
#undef MAGIC_KIND
        default: return 0;
    }
}

constinit const U8 VK_magic_data[256] = {BYTE_TABLE(data_of_kind)};

magic_vtable* Vesk_get_vtbl(int number) {
    return static_cast<unsigned>(number) < MAGIC_VTABLE_COUNT ? &VK_magic_vtables[number] : nullptr;
}

namespace {

// What a value's flags were before its handlers began to run. It lives on the save stack, so that a die finds it.
struct MAGIC_STATE {
    SV* sv;           // null once it has been restored
    I32 save_index;   // the height of the save stack with the restoring entry on it
    U32 magic_flags;  // 0: recompute them from the chain
    bool readonly;
    bool held;
};

constexpr I32 STATE_WORDS = sizeof(MAGIC_STATE) / sizeof(SaveEntry);
constexpr I32 FRAME_WORDS = STATE_WORDS + 1 + 3;  // the record, its type word and the restoring entry

// The record's index on the save stack, which may move while a handler runs.
using StateIndex = I32;

}  // namespace

static MAGIC_STATE& state_at(StateIndex index) { return *reinterpret_cast<MAGIC_STATE*>(VK_savestack + index); }

// The handlers freed the value, but whoever called them is about to look at it.
[[gnu::cold]] static void leave_undefined_mortal(SV* sv) {
    push_temporary(sv);
    if (sv->type() > SvType::PVLV || sv->is_glob()) return;
    if (sv->is_reference()) Vesk_sv_unref_flags(sv, CONV_NONE);
    sv->clear_content();
}

static void S_mg_restore_state(StateIndex index) {
    MAGIC_STATE state = state_at(index);
    SV* sv = state.sv;
    if (!sv) return;
    state_at(index).sv = nullptr;

    if (sv->has_magic_chain()) {
        if (state.readonly) sv->set_flags(SvFlag::READONLY);
        state.magic_flags ? sv->set_flags(state.magic_flags) : Vesk_mg_magical(sv);
        if (sv->has(SvFlag::GMG)) hide_public_forms(sv);
    }
    if (VK_savestack_ix == state.save_index) VK_savestack_ix = index;
    if (!state.held) return;
    sv->REFCNT == 1 ? leave_undefined_mortal(sv) : release(sv);
}

// Makes the value look plain to its handlers.
static StateIndex S_mg_save_state(SV* sv) {
    if (sv->type() <= SvType::PVLV && sv->is_shared_key()) Vesk_sv_force_normal_flags(sv, CONV_NONE);
    if (VK_savestack_max - VK_savestack_ix < FRAME_WORDS) Vesk_savestack_grow_cnt(FRAME_WORDS);

    StateIndex index = VK_savestack_ix;
    VK_savestack_ix += STATE_WORDS;
    push_save_entry(STATE_WORDS << SaveWord::VALUE_SHIFT | SAVE_ALLOC);
    call_at_scope_end([](void* at) { S_mg_restore_state(reinterpret_cast<StateIndex>(at)); },
                      reinterpret_cast<void*>(index));
    state_at(index) = {sv, VK_savestack_ix, sv->FLAGS & SvFlag::MAGICAL, sv->is_readonly(), sv->REFCNT != 0};

    if (sv->REFCNT) retain(sv);
    sv->clear_flags(SvFlag::MAGICAL | SvFlag::READONLY);
    if (!sv->has(SvFlag::PUBLIC_FORMS)) sv->set_flags((sv->FLAGS & SvFlag::PRIVATE_FORMS) >> SvFlag::PRIVATE_SHIFT);
    return index;
}

static void recompute_flags_afterwards(StateIndex index) { state_at(index).magic_flags = 0; }

void Vesk_mg_magical(SV* sv) {
    U32 flags = 0;
    for (const MAGIC* mg = sv->magic(); mg; mg = mg->next) {
        const magic_vtable* handlers = mg->MG_VIRTUAL;
        if (!handlers) continue;
        if (handlers->get && !mg->has(MgFlag::GSKIP)) flags |= SvFlag::GMG;
        if (handlers->set) flags |= SvFlag::SMG;
        if (handlers->clear) flags |= SvFlag::RMG;
    }
    if (sv->magic() && !(flags & (SvFlag::GMG | SvFlag::SMG))) flags |= SvFlag::RMG;
    sv->FLAGS = (sv->FLAGS & ~SvFlag::MAGICAL) | flags;
}

static MAGIC* chain_of(const SV* sv) { return sv->type() >= SvType::PVMG ? sv->magic() : nullptr; }

// A handler may free any record, its own too.
static bool is_attached(const SV* sv, const MAGIC* record) {
    const MAGIC* mg = chain_of(sv);
    while (mg && mg != record) mg = mg->next;
    return mg;
}

// Calls one handler and returns the record to go on with.
static MAGIC* run_handler(int (*handler)(SV*, MAGIC*), SV* sv, MAGIC* mg, StateIndex state) {
    MAGIC* next = mg->next;
    handler(sv, mg);
    if (is_attached(sv, mg)) [[likely]] {
        if (mg->has(MgFlag::GSKIP) || mg->next != next) recompute_flags_afterwards(state);
        return mg->next;
    }
    recompute_flags_afterwards(state);
    return is_attached(sv, next) ? next : nullptr;
}

// Records that a handler attaches run before the older ones that are still due.
static void run_get_handlers(SV* sv, const MAGIC* stop, StateIndex state) {
    for (MAGIC* mg = chain_of(sv); mg && mg != stop;) {
        if (!mg->MG_VIRTUAL || !mg->MG_VIRTUAL->get || mg->has(MgFlag::GSKIP)) {
            mg = mg->next;
            continue;
        }
        const MAGIC* head = sv->magic();
        mg = run_handler(mg->MG_VIRTUAL->get, sv, mg, state);
        if (chain_of(sv) == head) [[likely]]
            continue;

        recompute_flags_afterwards(state);
        if (is_attached(sv, head)) run_get_handlers(sv, head, state);
        if (!is_attached(sv, mg)) return;
    }
}

// `local $_` must not disturb whatever $_ is an alias of.
static bool is_topic(const SV* sv) { return VK_defgv && VK_defgv->gp() && VK_defgv->sv() == sv; }

// Reading a capture variable, the commonest get of all, cannot die or run the script's code, and adds no magic while
// nothing is tainting: it needs no record on the save stack. The value looks plain to the fetch, as to any handler.
[[gnu::always_inline]] static inline PlainCapture quickly_read_group(const SV* sv) {
    const MAGIC* mg = chain_of(sv);
    if (!mg || mg->next || mg->MG_VIRTUAL != builtin_vtable(MagicVtable::sv) || VK_tainting || sv->is_shared_key())
        return {};
    return plainly_fetched_capture(mg);
}

static bool got_capture_quickly(SV* sv) {
    PlainCapture capture = quickly_read_group(sv);
    if (!capture.rx) return false;

    U32 kept = sv->FLAGS & (SvFlag::MAGICAL | SvFlag::READONLY);
    sv->clear_flags(kept);
    if (!sv->has(SvFlag::PUBLIC_FORMS)) sv->set_flags((sv->FLAGS & SvFlag::PRIVATE_FORMS) >> SvFlag::PRIVATE_SHIFT);
    Vesk_reg_numbered_buff_fetch(capture.rx, capture.group, sv);
    sv->set_flags(kept);
    if (sv->has(SvFlag::GMG)) hide_public_forms(sv);
    return true;
}

bool copied_capture_quickly(SV* target, const SV* variable) {
    PlainCapture capture = quickly_read_group(variable);
    if (!capture.rx) return false;
    if (!fetched_group_plainly(capture.rx, capture.group, target))
        Vesk_reg_numbered_buff_fetch(capture.rx, capture.group, target);
    return true;
}

int Vesk_mg_get(SV* sv) {
    if (VK_localizing == LOCALIZING_SAVE && is_topic(sv)) return 0;
    if (got_capture_quickly(sv)) return 0;
    StateIndex state = S_mg_save_state(sv);
    run_get_handlers(sv, nullptr, state);
    S_mg_restore_state(state);
    return 0;
}

int Vesk_mg_set(SV* sv) {
    bool restoring = VK_localizing == LOCALIZING_RESTORE;
    if (restoring && is_topic(sv)) return 0;
    StateIndex state = S_mg_save_state(sv);
    for (MAGIC* mg = chain_of(sv); mg;) {
        if (mg->has(MgFlag::GSKIP)) {
            mg->MG_FLAGS &= ~MgFlag::GSKIP;
            recompute_flags_afterwards(state);
        }
        bool applies = mg->MG_VIRTUAL && mg->MG_VIRTUAL->set && !(restoring && is_value_magic(mg->MG_TYPE));
        mg = applies ? run_handler(mg->MG_VIRTUAL->set, sv, mg, state) : mg->next;
    }
    S_mg_restore_state(state);
    return 0;
}

int Vesk_mg_clear(SV* sv) {
    StateIndex state = S_mg_save_state(sv);
    for (MAGIC* mg = chain_of(sv); mg;) {
        mg = mg->MG_VIRTUAL && mg->MG_VIRTUAL->clear ? run_handler(mg->MG_VIRTUAL->clear, sv, mg, state) : mg->next;
    }
    S_mg_restore_state(state);
    return 0;
}

static std::optional<U32> magical_length(SV* sv) {
    MAGIC* mg = chain_of(sv);
    while (mg && !(mg->MG_VIRTUAL && mg->MG_VIRTUAL->len)) mg = mg->next;
    if (!mg) return std::nullopt;

    StateIndex state = S_mg_save_state(sv);
    U32 length = mg->MG_VIRTUAL->len(sv, mg);
    if (!is_attached(sv, mg)) recompute_flags_afterwards(state);
    S_mg_restore_state(state);
    return length;
}

U32 Vesk_mg_length(SV* sv) {
    if (std::optional<U32> length = magical_length(sv)) return *length;
    std::string_view text = sv->text();
    const U8* bytes = as_bytes(text.data());
    return has_characters(sv) ? Vesk_utf8_length(bytes, bytes + text.size()) : text.size();
}

I32 Vesk_mg_size(SV* sv) {
    if (std::optional<U32> last_index = magical_length(sv)) return *last_index;
    if (sv->type() != SvType::PVAV) Vesk_croak("Size magic not implemented");
    return sv->as<AV>()->fill();
}

MAGIC* Vesk_mg_find(const SV* sv, int type) { return sv ? find_magic(sv, type) : nullptr; }

MAGIC* Vesk_mg_findext(const SV* sv, int type, const magic_vtable* vtable) {
    MAGIC* mg = sv ? chain_of(sv) : nullptr;
    while (mg && (mg->MG_TYPE != type || mg->MG_VIRTUAL != vtable)) mg = mg->next;
    return mg;
}

static SV* object_for_elements(SV* container, const MAGIC* mg) {
    if (mg->MG_TYPE == MAGIC_TIED) return tie_object(container, mg);
    return mg->MG_TYPE == MAGIC_REGDATA && mg->MG_OBJ ? container : mg->MG_OBJ;
}

int Vesk_mg_copy(SV* container, SV* element, const char* key, I32 key_length) {
    int count = 0;
    for (MAGIC* mg = chain_of(container); mg; mg = mg->next) {
        if (mg->has(MgFlag::COPY) && mg->MG_VIRTUAL && mg->MG_VIRTUAL->copy) {
            count += mg->MG_VIRTUAL->copy(container, mg, element, key, key_length);
        } else if (is_container_magic(mg->MG_TYPE) && mg->MG_TYPE != MAGIC_UVAR) {
            Vesk_sv_magic(element, object_for_elements(container, mg), element_magic_of(mg->MG_TYPE), key, key_length);
            count++;
        }
    }
    return count;
}

void Vesk_mg_localize(SV* old, SV* fresh, bool set_magic) {
    if (is_topic(fresh)) return;
    for (MAGIC* mg = chain_of(old); mg; mg = mg->next) {
        // A class's table of methods owns its entries, and is made again when it is needed.
        if (is_value_magic(mg->MG_TYPE) || mg->MG_TYPE == MAGIC_OVERLOAD_TABLE) continue;
        if (mg->has(MgFlag::LOCAL) && mg->MG_VIRTUAL && mg->MG_VIRTUAL->local) {
            mg->MG_VIRTUAL->local(fresh, mg);
        } else {
            Vesk_sv_magicext(fresh, mg->MG_OBJ, mg->MG_TYPE, mg->MG_VIRTUAL, mg->MG_PTR, mg->MG_LEN);
        }
        if (old->is_readonly() && !old->is_shared_key()) fresh->set_flags(SvFlag::READONLY);
    }
    if (!fresh->has_magic_chain()) return;

    fresh->set_flags(old->FLAGS & SvFlag::MAGICAL);
    if (!set_magic) return;
    VK_localizing = LOCALIZING_SAVE;
    fresh->set_magic();
    VK_localizing = LOCALIZING_NOT;
}

void S_mg_free_one(SV* sv, MAGIC* mg) {
    if (mg->MG_VIRTUAL && mg->MG_VIRTUAL->free) mg->MG_VIRTUAL->free(sv, mg);
    if (mg->MG_PTR && mg->MG_TYPE != MAGIC_REGEX_GLOBAL) {
        if (mg->MG_LEN > 0 || mg->MG_TYPE == MAGIC_UTF8) {
            Vesk_mfree(mg->MG_PTR);
        } else if (mg->MG_LEN == HEf_SVKEY) {
            release(mg->payload<SV>());
        }
    }
    SV* object = mg->has(MgFlag::REFCOUNTED) ? mg->MG_OBJ : nullptr;
    Vesk_mfree(mg);
    release(object);
}

// A record leaves the chain before it is freed, since a destructor may look at the value.
int Vesk_mg_free(SV* sv) {
    while (MAGIC* mg = chain_of(sv)) {
        sv->magic() = mg->next;
        S_mg_free_one(sv, mg);
    }
    sv->clear_flags(SvFlag::MAGICAL);
    return 0;
}

void Vesk_mg_free_type(SV* sv, int type) {
    while (MAGIC* mg = find_magic(sv, type)) {
        MAGIC** link = &sv->magic();
        while (*link != mg) link = &(*link)->next;
        *link = mg->next;
        S_mg_free_one(sv, mg);
    }
    if (sv->type() >= SvType::PVMG) Vesk_mg_magical(sv);
}
