// Dropping references and tearing values down.

#include <utility>

#include "values/hv/table.h"
#include "values/sv/arena.h"
#include "values/sv/backref.h"
#include "values/sv/internal.h"

static void free_magic(SV* sv) {
    if (sv->type() == SvType::PVHV) {
        if (sv->has(STASH_HAS_LINKS)) clear_stash_links(sv->as<HV>());
        if (sv->as<HV>()->aux()) Vesk_hv_kill_backrefs(sv->as<HV>());
    }
    PadName* name = sv->type() == SvType::PVMG && is_pad_name(sv) ? sv->as<PadName>() : nullptr;
    if (name && name->is_our()) {
        HV* package = name->our_stash();
        sv->magic() = nullptr;
        release(package);
    } else if (sv->magic()) {
        Vesk_sv_unmagic(sv, MAGIC_BACKREF);
        Vesk_mg_free(sv);
    }
    sv->clear_flags(SvFlag::MAGICAL);
    if (name) release(name->declared_class());
}

static void free_lvalue_target(const PVLV_body& lvalue) {
    if (lvalue.TYPE == LvalueKind::tied_hash_element) {
        auto* entry = reinterpret_cast<HE*>(lvalue.TARG);
        SV* key = entry->key->scalar();
        entry->next = std::exchange(VK_hv_fetch_ent_mh, entry);
        release(key);
    } else if (lvalue.TYPE != LvalueKind::tied_array_element) {
        release(lvalue.TARG);
    }
}

// The sub leaves its package's list before the older closures that it holds, so each is found at the list's end.
static void free_code(CV* cv) {
    if (HV* package = std::exchange(cv->fields().COMP_STASH, nullptr)) leave_package(package, cv);
    Vesk_cv_undef(cv);
}

static bool is_standard_stream(const VeskIO* stream) {
    return stream == Vesk_VeskIO_stdin() || stream == Vesk_VeskIO_stdout() || stream == Vesk_VeskIO_stderr();
}

static void free_handle(IO* io) {
    forget_as_handle(io);
    if (!io->has_io_flag(IoFlag::FILTER_DIR)) {
        if (io->ifp() && !is_standard_stream(io->ifp())) Vesk_io_close(io, false);
        if (io->dirp()) closedir(io->dirp());
        io->ifp() = nullptr;
    }
    io->dirp() = nullptr;
    Vesk_mfree(io->fields().TOP_NAME);
    Vesk_mfree(io->fields().FMT_NAME);
    Vesk_mfree(io->fields().BOTTOM_NAME);
}

// What a value from REGEXP up holds besides its string; not for arrays and hashes.
static void free_special_fields(SV* sv) {
    switch (sv->type()) {
        case SvType::REGEXP: return Vesk_pregfree2(sv->as<REGEXP>());
        case SvType::PVLV: free_lvalue_target(sv->lvalue()); [[fallthrough]];
        case SvType::PVGV:
            forget_as_handle(sv);
            if (sv->is_glob()) dismantle_glob(sv->as<GV>());
            return;
        case SvType::PVIO: return free_handle(sv->as<IO>());
        default: return free_code(sv->as<CV>());
    }
}

// Lets go of the string or the referent. A counted referent is returned, for the caller to drop.
static inline SV* free_value_word(SV* sv) {
    if (sv->is_reference()) {
        if (!sv->has(SvFlag::WEAKREF)) return sv->rv();
        Vesk_sv_del_backref(sv->rv(), sv);
    } else if (sv->type() >= SvType::PV && sv->pv()) {
        if (sv->len()) {
            heap::release_small(sv->pv() - string_offset(sv));
        } else if (sv->is_shared_key()) {
            Vesk_unshare_hek(shared_key_of(sv));
        }
    }
    return nullptr;
}

// An integer or an undefined value, the commonest, has neither a string nor a body of its own.
[[gnu::always_inline]] static inline void free_plain_in_line(SV* sv) {
    static_assert(!layout_of(SvType::BIND).size && !layout_of(SvType::IV).size);
    if (sv->type() <= SvType::IV) return free_head(sv);
    free_value_word(sv);
    free_body(sv->type(), sv->body);
    free_head(sv);
}

// A value that goes without anything to see: one that others hold too loses a count, and a plain one that only the
// hash held is freed at once. What may run code or hold more is left in its place.
[[gnu::always_inline]] static inline bool let_go_quietly(SV* value) {
    if (!value || value == &VK_sv_placeholder) return true;
    if (value->REFCNT > 1) {
        value->REFCNT--;
        return true;
    }
    // An immortal is read-only, and its count is put back by the general way.
    if (value->REFCNT == 0 || value->type() >= SvType::PVMG || value->has(SvFlag::ROK | SvFlag::READONLY)) return false;
    value->REFCNT = 0;
    free_plain_in_line(value);
    return true;
}

// Most hashes that go are small objects whose values are plain or held elsewhere, and are emptied here in one pass
// over their chains, without being entered. A large table would be walked twice.
static constexpr U32 QUIET_PASS_BUCKETS = 64;

[[gnu::always_inline]] static inline void release_quiet_entries(HV* hv) {
    for (HE*& chain : chains_of(hv)) {
        for (HE** link = &chain; HE* entry = *link;) {
            if (!let_go_quietly(entry->value)) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            S_hash_entry_free_keep_value(entry);
            if (!--hv->fields().KEYS) return;
        }
    }
}

[[gnu::always_inline]] static inline void release_quiet_values_in_line(HV* hv) {
    if (hv->aux() || hv->fields().MAX >= QUIET_PASS_BUCKETS) return;
    release_quiet_entries(hv);
}

void release_quiet_values(HV* hv) {
    const hv_aux* aux = hv->aux();
    if ((aux && aux->EITER) || hv->fields().MAX >= QUIET_PASS_BUCKETS) return;
    release_quiet_entries(hv);
}

namespace {

// Frees a value and all that only it holds, in constant machine stack. The arrays and hashes that are being emptied
// form a chain through their own bodies: an array keeps the outer container in its last slot, and a hash keeps it,
// with the outer bucket index, in its STASH and MAGIC fields.
class Teardown {
public:
    explicit Teardown(SV* root) : root_(root) {}

    void run() {
        SV* pending = tear_down(root_);
        while (pending || container_) {
            if (!pending) {
                pending = container_->type() == SvType::PVAV ? next_element() : next_value();
            } else {
                pending = drop(pending) ? tear_down(pending) : nullptr;
            }
        }
    }

private:
    // True when that was the last reference.
    static bool drop(SV* sv) {
        if (sv->REFCNT > 1) {
            sv->REFCNT--;
            return false;
        }
        if (sv->REFCNT == 0 || sv->is_immortal()) [[unlikely]] {
            Vesk_sv_free(sv);
            return false;
        }
        sv->REFCNT = 0;
        return true;
    }

    // Returns a value to which a reference is now to be dropped, if there is one. A plain scalar, such as the
    // reference that held an object, holds no more than its string or its referent, and goes in line.
    [[gnu::always_inline]] SV* tear_down(SV* sv) {
        if (sv->type() >= SvType::PVMG) [[unlikely]]
            return tear_down_with_extras(sv);
        SV* referent = free_value_word(sv);
        finish(sv);
        return referent;
    }

    // A value from PVMG up: it may be an object, carry magic, or be an aggregate, code, a glob or a handle.
    [[gnu::noinline]] SV* tear_down_with_extras(SV* sv) {
        if (sv->is_blessed() && !call_destroy(sv, true)) return nullptr;
        if (sv->type() >= SvType::PVMG) free_magic(sv);
        if (sv->type() == SvType::PVAV) return enter_array(sv->as<AV>());
        if (sv->type() == SvType::PVHV) return enter_hash(sv->as<HV>());
        if (sv->type() > SvType::PVMG) free_special_fields(sv);
        SV* referent = free_value_word(sv);
        finish(sv);
        return referent;
    }

    void finish(SV* sv) {
        free_body(sv->type(), sv->body);
        sv->FLAGS = static_cast<U32>(SvType::Freed) | (sv->FLAGS & SvFlag::BREAK);
        if (sv != root_ && !sv->REFCNT) free_head(sv);
    }

    SV* finish_array(AV* av) {
        Vesk_mfree(av->fields().ALLOC);
        finish(av);
        return nullptr;
    }

    SV* enter_array(AV* av) {
        if (av == VK_comppad) set_current_pad(nullptr);
        if (!av->owns_elements() || av->fill() < 0) return finish_array(av);
        SV* last = av->array()[av->fill()--];
        av->array()[av->max()] = std::exchange(container_, av);
        return last;
    }

    SV* next_element() {
        AV* av = container_->as<AV>();
        if (av->fill() >= 0) return av->array()[av->fill()--];
        container_ = av->array()[av->max()];
        return finish_array(av);
    }

    // An emptied hash that is no stash and was never iterated has only its bucket vector left.
    SV* finish_hash(HV* hv) {
        if (hv->REFCNT || hv->aux()) {
            Vesk_hv_undef_flags(hv, HV_ALL_NAMES);
        } else {
            if (HE** buckets = std::exchange(hv->buckets(), nullptr)) heap::release_small(buckets);
        }
        finish(hv);
        return nullptr;
    }

    SV* enter_hash(HV* hv) {
        if (hv == VK_last_swash_hv) VK_last_swash_hv = nullptr;
        release_quiet_values_in_line(hv);
        if (!hv->fields().KEYS) return finish_hash(hv);
        if (hv->name() && !in_global_destruction()) {
            forget_cached_stashes();
            Vesk_hv_name_set(hv, nullptr, 0, 0);
        }
        hv->blessing() = static_cast<HV*>(std::exchange(container_, hv));
        hv->magic() = reinterpret_cast<MAGIC*>(std::exchange(bucket_, 0));
        return nullptr;
    }

    SV* next_value() {
        HV* hv = container_->as<HV>();
        if (hv->fields().KEYS) return take_next_value(hv, bucket_);
        container_ = std::exchange(hv->blessing(), nullptr);
        bucket_ = reinterpret_cast<STRLEN>(std::exchange(hv->magic(), nullptr));
        return finish_hash(hv);
    }

    SV* root_;
    SV* container_ = nullptr;
    STRLEN bucket_ = 0;
};

}  // namespace

void Vesk_sv_clear(SV* sv) { Teardown(sv).run(); }

// Closures, globs and magic still free what they hold by recursion. Well before the machine stack runs out, and while
// a DESTROY still has room to run, the rest of such a chain is left to the temporaries stack.
[[gnu::always_inline]] static inline bool nested_too_deeply() {
    constexpr uintptr_t MARGIN = 64 * 1024;
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - MARGIN < VK_stack_room_limit;
}

[[gnu::noinline]] static void free_with_dependents(SV* sv) {
    if (nested_too_deeply()) [[unlikely]]
        return push_temporary(retain(sv));
    Vesk_sv_clear(sv);
    if (!sv->REFCNT) free_head(sv);
}

void free_plain_value(SV* sv) { free_plain_in_line(sv); }

void Vesk_sv_free2(SV* sv) {
    if (sv->is_immortal()) [[unlikely]] {
        sv->REFCNT = IMMORTAL_REFCNT;
    } else if (sv->type() >= SvType::PVMG || (sv->is_reference() && sv->rv()->REFCNT <= 1)) {
        free_with_dependents(sv);
    } else {
        if (SV* referent = free_value_word(sv)) referent->REFCNT--;
        free_body(sv->type(), sv->body);
        free_head(sv);
    }
}

// A temporary that others hold too, or that may hold more than a number or a string of its own.
[[gnu::cold, gnu::noinline]] static void release_temporary(SV* sv) {
    if (!sv || sv == &VK_sv_undef) return;
    sv->clear_flags(SvFlag::TEMP);
    if (sv->REFCNT != 1) return release(sv);
    sv->REFCNT = 0;
    Vesk_sv_free2(sv);
}

// Most temporaries are had by nobody else and are plain: they go straight back to the free lists, with no walk. The
// stack's top is kept at hand meanwhile, and is written back before anything that may run code or push temporaries.
void free_temporaries_to_floor() {
    I32 index = VK_tmps_ix;
    SV** stack = VK_tmps_stack;
    I32 floor = VK_tmps_floor;
    while (index > floor) {
        SV* sv = std::exchange(stack[index--], nullptr);
        if (sv && sv->REFCNT == 1 && is_plain_to_free(sv)) [[likely]] {
            free_plain_in_line(sv);
            continue;
        }
        VK_tmps_ix = index;
        release_temporary(sv);
        index = VK_tmps_ix;
        stack = VK_tmps_stack;
        floor = VK_tmps_floor;
    }
    VK_tmps_ix = index;
}

[[gnu::cold]] static void free_unreferenced(SV* sv) {
    if (sv->has(SvFlag::BREAK) || VK_in_clean_all) return;
    if (sv->is_immortal()) {
        sv->REFCNT = IMMORTAL_REFCNT;
    } else {
        Vesk_ck_warner_d(WARN_INTERNAL, "Attempt to free unreferenced scalar: SV 0x%lx", sv);
    }
}

void Vesk_sv_free(SV* sv) {
    if (!sv) return;
    if (sv->REFCNT == 0) [[unlikely]]
        return free_unreferenced(sv);
    if (--sv->REFCNT == 0) Vesk_sv_free2(sv);
}

SV* Vesk_sv_newref(SV* sv) { return retain(sv); }

void clear_in_place(SV* sv) {
    if (sv->is_blessed()) S_sv_call_destroy(sv, false);
    U32 count = std::exchange(sv->REFCNT, 0);
    Vesk_sv_clear(sv);
    *sv = {nullptr, count, static_cast<U32>(SvType::Null), {}};
}
