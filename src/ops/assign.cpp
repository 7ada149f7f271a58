// Scalar and list assignment.
#include <unistd.h>

#include <algorithm>
#include <array>

#include "ops/operands.h"
#include "runtime/internal.h"

static void warn_if_temporary(const SV* target) {
    if ((target->FLAGS & (SvFlag::TEMP | SvFlag::SMG)) != SvFlag::TEMP) [[likely]]
        return;
    bool is_real_glob = target->is_glob() && !target->has(SvFlag::FAKE);
    if (target->REFCNT == 1 && !is_real_glob) Vesk_ck_warner(WARN_MISC, "Useless assignment to a temporary");
}

// `*{"name"} = \&constant` can leave the stash entry a plain reference to the value, and spare a glob and a sub.
static bool export_in_compact_form(SV* name, SV* constant) {
    SV* entry = Vesk_gv_fetchsv(name, LOOKUP_NO_INIT | LOOKUP_NO_GET_MAGIC, SvType::PVGV);
    if (!entry || entry->is_glob() || entry->is_defined()) return false;
    become_reference(entry, retain(constant));
    entry->set_flags(SvFlag::PCS_IMPORTED);
    return true;
}

// Makes a reference to a constant's stash entry refer to a real sub instead.
static void refer_to_constant_sub(SV* reference, GV* destination) {
    SV* entry = reference->rv();
    if (entry->is_reference()) {
        enter_scope();
        CV* sub = Vesk_newCONSTSUB(destination->stash(), nullptr, retain(entry->rv()));
        replace_and_release(reference->rv(), sub);
        leave_scope();
    } else if (entry->is_glob() && entry->as<GV>()->cv()) {
        replace_and_release(reference->rv(), retain(entry->as<GV>()->cv()));
    }
}

// For `*glob = \&name`: the glob to assign to, or null when the assignment is already done.
[[gnu::cold]] static SV* prepare_sub_assignment(SV* target, SV* value) {
    SV* referent = value->rv();
    bool is_code = referent->type() == SvType::PVCV || referent->type() == SvType::PVFM;
    if (!target->is_glob()) {
        if (!target->is_defined()) return target;
        bool may_stay_compact = !is_code && referent->is_reference() && VK_op->gimme() == GIMME_VOID;
        if (may_stay_compact && export_in_compact_form(target, referent->rv())) return nullptr;
        target = Vesk_gv_fetchsv(target, LOOKUP_ADD | LOOKUP_NO_GET_MAGIC, SvType::PVCV);
    }
    if (!is_code) refer_to_constant_sub(value, target->as<GV>());
    return target;
}

[[gnu::noinline]] static OP* general_scalar_assignment() {
    Stack stack;
    SV* target = stack.pop();
    SV* value = stack.top();
    if (VK_op->has_private(OpPrivate::BACKWARDS)) std::swap(target, value);
    if (VK_tainted && VK_tainting && !is_tainted(value)) [[unlikely]]
        VK_tainted = false;
    if (VK_op->has_private(OpPrivate::CV_TO_GV) && value->is_reference()) [[unlikely]] {
        target = prepare_sub_assignment(target, value);
        if (!target) return stack.finish(value);
    }
    warn_if_temporary(target);
    // A string is the commonest value that the inline test leaves, and mostly fits the buffer that the target has.
    if (target != value && !target->took_plain_string(value)) target->assign(value);
    return stack.finish(with_set_magic(target));
}

OP* Vesk_pp_sassign() {
    Stack stack;
    SV* target = stack.pop();
    return took_plain_assignment(VK_op, target, stack.top()) ? stack.finish(target) : general_scalar_assignment();
}

bool took_plain_text_assignment(SV* target, const SV* value) {
    // A tainted expression leaves its value to the general way, which tells whether the taint goes on.
    if (target->has(SvFlag::TEMP) || VK_tainted) return false;
    return target->took_plain_string(value) || target->took_plain_undef(value);
}

// `$x = $y;` between two lexicals, run by the value's op while the ops are as compiled: a plain number or reference
// is copied at once, as is a plain string that fits, and anything else goes by the three ops one at a time.
static OP* lexical_into_lexical() {
    OP* value_op = VK_op;
    OP* target_op = value_op->next;
    OP* assignment = target_op->next;
    SV* target = target_op->target();
    SV* value = value_op->target();
    if (target_op->ppaddr != Vesk_pp_padsv || assignment->ppaddr != Vesk_pp_sassign || !ops_may_run_at_once())
        [[unlikely]]
        return Vesk_pp_padsv();
    if (!took_plain_assignment(assignment, target, value) && !took_plain_text_assignment(target, value)) [[unlikely]]
        return Vesk_pp_padsv();
    // A statement that begins next would only take the target off the stack again.
    OP* next = assignment->next;
    if (next && next->ppaddr == Vesk_pp_nextstate) return run_statement_in_line(next->as<COP>());
    Stack().finish_push(target);
    return next;
}

OpFunction lexical_assignment_function(const OP* value) {
    constexpr U8 SPECIAL_USES = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::LVAL_DEFER;
    constexpr U8 UNUSUAL = OpPrivate::BACKWARDS | OpPrivate::CV_TO_GV;
    if (!value->is(OP_PADSV) || value->ppaddr != Vesk_pp_padsv || value->has_private(SPECIAL_USES)) return nullptr;
    if (value->has(OpFlag::MOD | OpFlag::REF | OpFlag::KIDS)) return nullptr;
    const OP* target = value->next;
    const OP* assignment = target ? target->next : nullptr;
    if (!assignment || !target->is(OP_PADSV) || target->ppaddr != Vesk_pp_padsv) return nullptr;
    if (target->has_private(SPECIAL_USES) || target->has(OpFlag::KIDS)) return nullptr;
    if (!assignment->is(OP_SASSIGN) || assignment->ppaddr != Vesk_pp_sassign || assignment->has_private(UNUSUAL))
        return nullptr;
    if (assignment->first_kid() != value || value->sibling != target || target->sibling) return nullptr;
    return lexical_into_lexical;
}

// An empty container has no element that the other side could share.
static bool is_one_empty_container(std::span<SV*> targets) {
    if (targets.size() != 1 || targets[0]->is_magical()) return false;
    SV* target = targets[0];
    if (target->type() == SvType::PVAV) return target->as<AV>()->fill() < 0;
    return target->type() == SvType::PVHV && target->as<HV>()->key_count() == 0;
}

static SV* copy_common_value(SV* value) {
    if (value->type() == SvType::Freed) [[unlikely]]
        Vesk_croak("panic: attempt to copy freed scalar %p", value);
    VK_tainted = false;
    return make_temporary(new_copy(value, CONV_NO_STEAL));
}

// The longest list of targets whose values are told apart from them one by one; a longer one copies every value.
constexpr size_t MOST_COMPARED_TARGETS = 32;

// Scalars that no magic watches and that hold no reference: storing into one changes that scalar alone and frees no
// other value, so a value is at risk only where it is a target that an earlier value is stored into.
static bool are_plain_scalars(std::span<SV*> sides) {
    constexpr U32 unsafe = SvFlag::MAGICAL | SvFlag::ROK;
    return std::all_of(sides.begin(), sides.end(),
                       [](const SV* side) { return !side || (side->type() <= SvType::PVMG && !side->has(unsafe)); });
}

static bool is_among(std::span<SV*> targets, const SV* value) {
    return std::find(targets.begin(), targets.end(), value) != targets.end();
}

// Copies the values that storing into the targets could change or free before they are read, which for plain scalars
// on both sides are those that an earlier target is, and else are all.
static void copy_common_values(std::span<SV*> values, std::span<SV*> targets) {
    reserve_temporaries(values.size() + 1);
    bool copies_all =
        targets.size() > MOST_COMPARED_TARGETS || !are_plain_scalars(targets) ||
        !std::all_of(values.begin(), values.end(), [](const SV* value) { return !value || !value->is_magical(); });
    for (size_t i = 0; i < values.size(); i++) {
        SV*& value = values[i];
        if (!value) continue;
        if (copies_all || is_among(targets.first(std::min(i, targets.size())), value)) value = copy_common_value(value);
    }
}

// A magical container may pass a value on without keeping it, and may die over it. Gives the value a safe home first.
template <class Store>
static void store_into_magical(SV* element, Store store) {
    push_temporary(element);
    if (store()) retain(element);
    element->set_magic();
}

static void store_pair(HV* hv, SV* key, SV* value) {
    if (hv->has(SvFlag::MAGICAL | SvFlag::READONLY) || !key->has(SvFlag::PUBLIC_FORMS)) [[unlikely]] {
        store_into_magical(value, [=] { return hv->store_entry(key, value); });
    } else {
        hv->store_entry(key, value);
    }
}

static void S_hash_assign_odd(HV* hv, SV* key, bool is_only_value) {
    if (!key) return;
    bool is_container = key->is_reference_to(SvType::PVAV) || key->is_reference_to(SvType::PVHV);
    Vesk_ck_warner(WARN_MISC, "%s",
                   is_only_value && is_container ? "Reference found where even-sized list expected"
                                                 : "Odd number of elements in hash assignment");
    store_pair(hv, key, Vesk_newSV(0));
    VK_tainted = false;
}

static void apply_delayed_ids() {
    auto wanted = [](U16 which, auto id) { return VK_delaymagic & which ? id : static_cast<decltype(id)>(-1); };
    // A failure shows in errno, and in the ids, which are read back.
    [[maybe_unused]] int status;
    if (VK_delaymagic & (DelayMagic::UID | DelayMagic::EUID)) {
        status =
            setresuid(wanted(DelayMagic::UID, VK_delaymagic_uid), wanted(DelayMagic::EUID, VK_delaymagic_euid), -1);
    }
    if (VK_delaymagic & (DelayMagic::GID | DelayMagic::EGID)) {
        status =
            setresgid(wanted(DelayMagic::GID, VK_delaymagic_gid), wanted(DelayMagic::EGID, VK_delaymagic_egid), -1);
    }
    if (getuid() != 0 && (geteuid() != getuid() || getegid() != getgid())) VK_tainting = true;
}

// An empty array that no magic watches, given values that run no code as they are copied, as a new lexical mostly is:
// neither a destructor nor a tie can come in between, and there is nothing to clear.
static bool fills_array_plainly(AV* av, std::span<SV*> values) {
    if (av->fill() >= 0 || av->has(SvFlag::MAGICAL | SvFlag::READONLY) || av->array() != av->fields().ALLOC)
        return false;
    return std::none_of(values.begin(), values.end(), [](const SV* value) { return value && value->is_magical(); });
}

// Nothing can run while the elements are made, so each goes straight into the room made for them all. A list
// assignment's result is the elements, which then take the values' places.
template <bool gives_elements>
[[gnu::always_inline]] static inline void append_plainly(AV* av, std::span<SV*> values) {
    I32 last = static_cast<I32>(values.size()) - 1;
    if (last > av->max()) Vesk_av_extend(av, last);  // a lexical keeps its room from the last time round
    SV** slots = av->array();
    for (SV*& value : values) {
        SV* element = element_from(value);
        if constexpr (gives_elements) value = element;
        slots[++av->fill()] = element;
    }
}

// An empty hash that no magic watches, given pairs of defined keys and values that run no code as they are stored and
// freed (no magic and no reference), as a new lexical mostly is: nothing to guard against and nothing to clear.
static bool fills_hash_plainly(HV* hv, std::span<SV*> values) {
    if (hv->key_count() || hv->has(SvFlag::MAGICAL | SvFlag::READONLY) || hv->aux() || values.size() % 2) return false;
    for (size_t i = 0; i < values.size(); i++) {
        const SV* value = values[i];
        if (!value || value->has(SvFlag::MAGICAL | SvFlag::ROK) || (i % 2 == 0 && !value->has(SvFlag::PUBLIC_FORMS)))
            return false;
    }
    return true;
}

// A target that is no temporary, given a plain number, string or reference, takes it at once: nothing can warn, run
// code or free a value that is still to be dealt out. Each of the three copies refuses a magical value itself.
[[gnu::always_inline]] static inline bool took_plain_value(SV* target, const SV* value) {
    constexpr U32 TEMP = SvFlag::TEMP;
    return target->took_plain_number(value, 0, TEMP) || target->took_plain_string(value, false, TEMP) ||
           target->took_plain_reference(value, 0, TEMP);
}

// A scalar that takes a value without the general copy's care for globs, binds, magic and read-only values.
static bool is_plain_target(const SV* target) {
    return target->type() <= SvType::PVMG && target->type() != SvType::BIND && !target->is_magical() &&
           !target->has(SvFlag::READONLY);
}

// A capture variable such as $1, the commonest magical value, is fetched straight into a target that is a plain
// scalar, as the general copy would do after its own tests.
[[gnu::always_inline]] static inline bool took_capture_variable(SV* target, const SV* value) {
    return value->type() == SvType::PVMG && value->has(SvFlag::GMG) && copied_capture_quickly(target, value);
}

[[gnu::always_inline]] static inline bool took_capture(SV* target, const SV* value) {
    return is_plain_target(target) && took_capture_variable(target, value);
}

// A plain target that holds no reference, and is no temporary or copy of a glob, frees nothing but a string when it is
// assigned, and so runs no code. One test of its type and flags tells it.
static bool is_quiet_plain_target(const SV* target) {
    U32 state = target->FLAGS & (SvFlag::TYPE | SvFlag::MAGICAL | SvFlag::NEEDS_CARE | SvFlag::TEMP);
    return state <= static_cast<U32>(SvType::PVMG) && state != static_cast<U32>(SvType::BIND);
}

// A temporary that holds a string alone, as the fields of a split do, is copied into the room that the target kept
// from its last value, or else gives the general copy its buffer.
static bool is_plain_temporary_string(const SV* value) {
    U32 content = value->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL | SvFlag::TEMP);
    return (content & ~SvFlag::UTF8) == (SvFlag::STRING | SvFlag::TEMP) && value->type() <= SvType::PVMG;
}

// Beyond a plain value, a quiet target takes a capture variable, whose fetch cannot die, and a temporary string. A
// magical value is told apart first: none of the plain copies would take it.
[[gnu::always_inline]] static inline bool took_value_at_once(SV* target, SV* value) {
    if (value->is_magical()) return is_quiet_plain_target(target) && took_capture_variable(target, value);
    if (took_plain_value(target, value)) [[likely]]
        return true;
    if (!is_plain_temporary_string(value) || !is_quiet_plain_target(target)) return false;
    if (!target->took_plain_string(value, true)) target->assign(value);
    return true;
}

namespace {

// A number read out of a value, for a target that can take it as it is.
struct HeldNumber {
    U32 forms;
    union {
        IV integer;
        NV number;
    };

    bool read(const SV* target, const SV* value) {
        forms = target->plain_number_forms(value, SvFlag::TEMP);
        if (forms == SvFlag::INTEGER) {
            integer = value->iv();
        } else if (forms == SvFlag::NUMBER) {
            number = value->nv();
        }
        return forms;
    }

    void store_into(SV* target) const {
        if (forms == SvFlag::INTEGER) {
            target->iv() = integer;
        } else {
            target->nv() = number;
        }
        target->mark_only(forms);
    }
};

// The longest list of numbers that is read out before it is stored; a longer one is copied.
constexpr size_t MOST_HELD_NUMBERS = 32;

// Deals the values out to the targets. Each value's slot is left holding what it was assigned to, which makes the
// result in list context.
class ListAssignment {
public:
    ListAssignment(std::span<SV*> values, Gimme gimme) : values_(values), gimme_(gimme) {}

    [[gnu::always_inline]] void assign_to(std::span<SV*> targets) {
        for (SV* target : targets) {
            VK_tainted = false;
            if (target->is_magical() && !delays_magic_) [[unlikely]] {
                enter_delayed_magic_scope();
                delays_magic_ = true;
            }
            if (target->type() == SvType::PVAV) {
                fill_array(target->as<AV>());
            } else if (target->type() == SvType::PVHV) {
                fill_hash(target->as<HV>());
            } else {
                set_scalar(target);
            }
        }
        if (!delays_magic_) [[likely]]
            return;
        if (VK_delaymagic & ~DelayMagic::ACTIVE) apply_delayed_ids();
        leave_scope();
    }

    // Plain numbers for plain scalars, when the two sides may share variables: reading every number before the first
    // store stands in for the copies, since storing a number runs no code and frees nothing that a later value could
    // be.
    [[gnu::noinline]] bool took_held_numbers(std::span<SV*> targets) {
        if (targets.size() > MOST_HELD_NUMBERS || values_.size() != targets.size()) return false;
        std::array<HeldNumber, MOST_HELD_NUMBERS> held;
        SV** slots = values_.data();
        VK_tainted = false;
        for (size_t i = 0; i < targets.size(); i++) {
            if (!slots[i] || !held[i].read(targets[i], slots[i])) return false;
        }
        for (size_t i = 0; i < targets.size(); i++) {
            held[i].store_into(targets[i]);
            slots[i] = targets[i];
        }
        used_ = targets.size();
        return true;
    }

    I32 value_count() const { return values_.size() - duplicates_; }

    // The length of the resulting list, which starts where the values did.
    I32 gather_results(std::span<SV*> targets) {
        if (filled_container_) return value_count();
        for (size_t i = used_; i < targets.size(); i++) values_.data()[i] = targets[i];
        return targets.size();
    }

private:
    std::span<SV*> take_rest() {
        std::span<SV*> rest = values_.subspan(used_);
        used_ = values_.size();
        filled_container_ = true;
        return rest;
    }

    void set_scalar(SV* target) {
        bool has_value = used_ < values_.size();
        SV* value = has_value ? or_undef(values_[used_]) : nullptr;
        if (has_value && took_plain_value(target, value)) [[likely]] {
            values_[used_++] = target;
            return;
        }
        if (target->is_immortal()) [[unlikely]] {
            used_ += has_value;
            return;
        }
        if (has_value) {
            if (target->has(SvFlag::TEMP)) warn_if_temporary(target);
            if (!took_capture(target, value)) target->assign(value);
            values_[used_++] = target;
        } else {
            target->set_undef();
        }
        target->set_magic();
    }

    [[gnu::always_inline]] void fill_array(AV* av) {
        std::span<SV*> values = take_rest();
        bool is_guarded = !fills_array_plainly(av, values);
        if (!is_guarded && av->owns_elements()) [[likely]] {
            append_plainly<true>(av, values);
            VK_tainted = false;
            if (VK_delaymagic & DelayMagic::ISA) av->set_magic();
            return;
        }
        if (is_guarded) {
            enter_scope();
            release_at_scope_end(retain(av));
            Vesk_av_clear(av);
        }
        Vesk_av_extend(av, static_cast<I32>(values.size()) - 1);
        for (I32 index = 0; SV * &value : values) {
            SV* element = value = element_from(value);
            if (av->is_magical()) [[unlikely]] {
                store_into_magical(element, [=] { return Vesk_av_store(av, index, element); });
            } else if (av->fill() != index - 1 || !av->append_in_place(element)) {  // a destructor may have changed it
                Vesk_av_store(av, index, element);
            }
            index++;
            VK_tainted = false;
        }
        if (VK_delaymagic & DelayMagic::ISA) av->set_magic();
        if (is_guarded) leave_scope();
    }

    void fill_hash(HV* hv) {
        std::span<SV*> values = take_rest();
        bool is_guarded = !fills_hash_plainly(hv, values);
        if (is_guarded) {
            enter_scope();
            release_at_scope_end(retain(hv));
            Vesk_hv_clear(hv);
        }
        size_t kept = 0;
        for (size_t i = 0; i + 1 < values.size(); i += 2) {
            SV* key = values[i] ? fetched_once(values[i]) : &VK_sv_no;
            bool is_duplicate = gimme_ != GIMME_VOID && hv->exists(key);
            SV* value = element_from(values[i + 1]);
            if (is_duplicate) {
                duplicates_ += 2;
            } else {
                values[kept++] = key;
                values[kept++] = value;
            }
            if (is_guarded) {
                store_pair(hv, key, value);
            } else {
                hv->store_in_unwatched(key, value);
            }
            VK_tainted = false;
        }
        if (values.size() % 2) S_hash_assign_odd(hv, values.back(), values_.size() == 1);
        if (gimme_ == GIMME_LIST && (duplicates_ || values.size() % 2)) refresh_values(hv, values.first(kept));
        if (is_guarded) leave_scope();
    }

    // A later pair may have replaced, and freed, a value that the result still holds.
    static void refresh_values(HV* hv, std::span<SV*> pairs) {
        for (size_t i = 0; i < pairs.size(); i += 2) {
            HE* entry = hv->fetch_entry(pairs[i]);
            pairs[i + 1] = entry ? entry->value : &VK_sv_undef;
        }
    }

    std::span<SV*> values_;
    Gimme gimme_;
    size_t used_ = 0;
    I32 duplicates_ = 0;
    bool filled_container_ = false;
    bool delays_magic_ = false;
};

}  // namespace

static bool is_container_lexical(const OP* op) { return op->ppaddr == Vesk_pp_padav || op->ppaddr == Vesk_pp_padhv; }

// The rest of `my (...) = @_` from its array or hash, or from the first lexical that takes more than a plain copy, done
// as its ops would do it: each remaining lexical comes into scope and each argument is taken before the first of them
// is assigned, which may run code. All have their entries already, and the first is in scope; those before it took
// their arguments without running any.
[[gnu::noinline]] static OP* rest_of_arguments(const OP* first, const OP* assignment, size_t index) {
    Stack stack;
    I32 base = stack.height();
    std::span<SV*> args = VK_defgv->av()->elements();
    size_t targets = 0;
    bool takes_all = false;
    for (const OP* op = first; op != assignment; op = op->next, targets++) takes_all = is_container_lexical(op);
    size_t left = args.size() - std::min(index, args.size());
    size_t values = takes_all ? left : std::min(targets, left);
    stack.reserve(values + targets);
    for (size_t i = 0; i < values; i++) stack.push_reserved(args[index + i]);
    I32 targets_mark = stack.height();
    for (const OP* op = first; op != assignment; op = op->next) {
        if (op != first) op->target()->clear_flags(SvFlag::PADSTALE);
        stack.push_reserved(op->target());
    }
    stack.store();
    VK_op = const_cast<OP*>(assignment);
    ListAssignment(stack.above(base).first(values), GIMME_VOID).assign_to(stack.above(targets_mark));
    stack.cut_to(base);
    stack.store();
    return run_next_statement(assignment->next);
}

// An argument that is more than a plain number, reference or string that fits, as undef is, copied into its new
// lexical; false when the copy could run code, and the rest has to go the general way.
[[gnu::cold]] [[gnu::noinline]] static bool took_general_argument(SV* target, SV* value) {
    if (target->has(SvFlag::TEMP)) return false;
    if (target->took_plain_undef(value)) return true;
    if (value->is_magical() || target->has(SvFlag::MAGICAL | SvFlag::READONLY)) return false;
    target->assign(value);
    return true;
}

// Deals the arguments out to the `scalars` new lexicals from `op` on, each of which has an argument when `all_given`,
// while each copy runs no code. Gives how many took theirs. The loop is unrolled for the few that a function knows of:
// with no count to keep, the state of the copies stays in registers.
template <bool all_given>
[[gnu::always_inline]] static inline size_t dealt_out_to_scalars(const OP* op, size_t scalars, std::span<SV*> args) {
    SV** pad = VK_curpad;
#pragma GCC unroll 4
    for (size_t index = 0; index != scalars; index++, op = op->next) {
        SV* target = pad[op->targ];
        SV* value = all_given || index < args.size() ? or_undef(args[index]) : &VK_sv_undef;
        VK_tainted = false;  // as the assignment leaves it before each; a copy that reads it then needs no load
        if (new_lexical_took_plain_value(target, value) || new_lexical_took_plain_string(target, value)) continue;
        if (renewed_lexical_took_plain_value(target, value)) continue;
        if (!took_general_argument(target, value)) [[unlikely]]
            return index;
    }
    return scalars;
}

// The array at the end of `my ($a, @rest) = @_;` takes copies of the arguments that the scalars leave, as the
// assignment would, when they fill it plainly.
static bool array_took_plain_rest(SV* container, std::span<SV*> rest) {
    if (container->type() != SvType::PVAV) return false;
    AV* av = container->as<AV>();
    if (!fills_array_plainly(av, rest) || !av->owns_elements()) return false;
    append_plainly<false>(av, rest);
    VK_tainted = false;
    return true;
}

// The same for a hash at the end, given pairs that fill it plainly. A later pair of the same key replaces the earlier
// one, which frees a plain copy.
static bool hash_took_plain_rest(SV* container, std::span<SV*> rest) {
    if (container->type() != SvType::PVHV) return false;
    HV* hv = container->as<HV>();
    if (!fills_hash_plainly(hv, rest)) return false;
    for (size_t i = 0; i < rest.size(); i += 2) hv->store_in_unwatched(rest[i], element_from(rest[i + 1]));
    VK_tainted = false;
    return true;
}

// A function of `my (...) = @_;` that is not told how many new scalars come before the assignment or its container
// counts them.
inline constexpr size_t COUNTED_SCALARS = SIZE_MAX;
static size_t counted_scalars(const OP* op) {
    size_t scalars = 0;
    for (; op->ppaddr == Vesk_pp_padsv; op = op->next) scalars++;
    return scalars;
}

// The op `steps` ops on from `op`.
static OP* op_after(OP* op, size_t steps) {
    while (steps--) op = op->next;
    return op;
}

// The op after the `scalars` new scalars from `op`, when they are still the lexicals that the compiler found, as is
// the assignment after them and the array or hash before that if `has_container`; null when one has changed. The
// entries of all are written meanwhile into the room above the save stack's top, to be pushed at once.
template <bool has_container>
[[gnu::always_inline]] static inline OP* checked_targets(OP* op, size_t scalars, SaveEntry* entries) {
#pragma GCC unroll 4
    for (size_t i = 0; i != scalars; i++, op = op->next) {
        if (op->ppaddr != Vesk_pp_padsv) [[unlikely]]
            return nullptr;
        entries[i].word = short_lexical_entry(op->targ);
    }
    OP* assignment = op;
    if constexpr (has_container) {
        // A container alone may be marked as sharing values with @_, which it cannot while it is empty; it is not
        // when the statement is come to again without leaving its scope.
        SV* container = op->target();
        bool may_share = op->next->has_private(OpPrivate::COMMON) && !is_one_empty_container({&container, 1});
        assignment = is_container_lexical(op) && !may_share ? op->next : nullptr;
        entries[scalars].word = short_lexical_entry(op->targ);
    }
    return assignment && assignment->ppaddr == Vesk_pp_aassign ? op : nullptr;
}

// `my (...) = @_;` brings its new scalars into scope by one block of entries, deals the arguments out to them in one
// turn, as long as each copy runs no code, and leaves what is left to the array or hash at its end, if it has one.
// How many scalars there are is part of the function that the compiler chose, up to a few. As a whole statement,
// whose own op has just left the stack at the frame's height, it pushes nothing on its way, and the statement after
// it need not set the height again.
template <bool has_container, size_t known_scalars, bool is_whole_statement>
static OP* arguments_into_lexicals() {
    OP* first_target = VK_op->next->next->next->next;
    size_t scalars = known_scalars != COUNTED_SCALARS ? known_scalars : counted_scalars(first_target);
    AV* av = VK_defgv->av();
    if (!ops_may_run_at_once() || !av || av->is_magical()) [[unlikely]]
        return Vesk_pp_pushmark();
    I32 entries = static_cast<I32>(scalars) + has_container;
    reserve_save_words(entries);
    I32 height = VK_savestack_ix;
    OP* scalars_end = checked_targets<has_container>(first_target, scalars, VK_savestack + height);
    if (!scalars_end) [[unlikely]]
        return Vesk_pp_pushmark();
    VK_savestack_ix = height + entries;

    std::span<SV*> args = av->elements();
    size_t index = args.size() >= scalars ? dealt_out_to_scalars<true>(first_target, scalars, args)
                                          : dealt_out_to_scalars<false>(first_target, scalars, args);
    if (index != scalars) [[unlikely]]
        return rest_of_arguments(op_after(first_target, index), has_container ? scalars_end->next : scalars_end, index);
    if constexpr (!has_container) {
        return run_next_untraced_statement(scalars_end->next, is_whole_statement);
    } else {
        SV* container = scalars_end->target();
        container->clear_flags(SvFlag::PADSTALE);
        std::span<SV*> rest = args.subspan(std::min(index, args.size()));
        if (array_took_plain_rest(container, rest) || hash_took_plain_rest(container, rest))
            return run_next_untraced_statement(scalars_end->next->next, is_whole_statement);
        return rest_of_arguments(scalars_end, scalars_end->next, index);
    }
}

// Lists of up to four new scalars, the commonest, have functions that know their length; a longer one is counted. A
// list of none has a container, and one without is never chosen. Only a known list of scalars as a whole statement
// lets the statement after it find the stack where it is; one with a container or a counted one, which takes more
// work as it is, begins it the usual way, and the library keeps that much less code.
OpFunction arguments_into_lexicals_function(size_t scalars, bool has_container, bool is_whole_statement) {
    constexpr size_t KNOWN = 4;
    static constexpr OpFunction functions[3][KNOWN + 2] = {
        {arguments_into_lexicals<false, COUNTED_SCALARS, false>, arguments_into_lexicals<false, 1, false>,
         arguments_into_lexicals<false, 2, false>, arguments_into_lexicals<false, 3, false>,
         arguments_into_lexicals<false, 4, false>, arguments_into_lexicals<false, COUNTED_SCALARS, false>},
        {arguments_into_lexicals<false, COUNTED_SCALARS, false>, arguments_into_lexicals<false, 1, true>,
         arguments_into_lexicals<false, 2, true>, arguments_into_lexicals<false, 3, true>,
         arguments_into_lexicals<false, 4, true>, arguments_into_lexicals<false, COUNTED_SCALARS, false>},
        {arguments_into_lexicals<true, 0, false>, arguments_into_lexicals<true, 1, false>,
         arguments_into_lexicals<true, 2, false>, arguments_into_lexicals<true, 3, false>,
         arguments_into_lexicals<true, 4, false>, arguments_into_lexicals<true, COUNTED_SCALARS, false>},
    };
    size_t kind = has_container ? 2 : is_whole_statement;
    return functions[kind][std::min(scalars, KNOWN + 1)];
}

static bool is_container(const SV* target) { return target->type() == SvType::PVAV || target->type() == SvType::PVHV; }

// An alias (a loop variable, an element passed to a sub, a glob given a reference) gives one scalar two names, so the
// two sides can share it even where no name is on both: a value that is also a scalar target ahead of it would be read
// after that target changed. Only the scalars before the first container can be such a target.
[[gnu::cold]] static bool has_value_among_earlier_targets(std::span<SV*> values, std::span<SV*> targets) {
    size_t scalars = 0;
    while (scalars < targets.size() && scalars + 1 < values.size() && !is_container(targets[scalars])) scalars++;
    for (size_t i = 1; i < values.size() && scalars; i++) {
        if (values[i] && is_among(targets.first(std::min(i, scalars)), values[i])) return true;
    }
    return false;
}

// A container target that something else holds too, such as a glob given a reference to it, may have its own elements
// among the values under another name, and emptying it would free them before they are copied.
static bool is_shared_container(const SV* target) { return target->REFCNT > 1 && is_container(target); }

// Whether the values may be dealt out as they are: the compiler found no variable on both sides, and no alias joins
// them either. Two targets, the commonest list, are told apart inline.
[[gnu::always_inline]] static inline bool shares_nothing(const OP* op, std::span<SV*> values, std::span<SV*> targets) {
    if (op->has_private(OpPrivate::COMMON)) return is_one_empty_container(targets);
    if (values.size() == 2 && targets.size() == 2) [[likely]]
        return values[1] != targets[0] && !is_shared_container(targets[0]) && !is_shared_container(targets[1]);
    if (std::any_of(targets.begin(), targets.end(), is_shared_container)) [[unlikely]]
        return false;
    return values.size() < 2 || targets.size() < 2 || !has_value_among_earlier_targets(values, targets);
}

// Deals the values out to the targets, with copies first of those that an earlier target could change or free.
[[gnu::always_inline]] static inline void deal_out(ListAssignment& assignment, const OP* op, std::span<SV*> values,
                                                   std::span<SV*> targets) {
    if (shares_nothing(op, values, targets)) {
        assignment.assign_to(targets);
    } else if (!assignment.took_held_numbers(targets)) {
        copy_common_values(values, targets);
        assignment.assign_to(targets);
    }
}

OP* Vesk_pp_aassign() {
    OP* op = VK_op;
    Stack stack;
    I32 targets_mark = pop_mark();
    I32 values_mark = pop_mark();
    std::span<SV*> targets = stack.above(targets_mark);
    std::span<SV*> values = stack.above(values_mark).first(targets_mark - values_mark);
    Gimme gimme = op->gimme();
    ListAssignment assignment(values, gimme);
    deal_out(assignment, op, values, targets);

    if (gimme == GIMME_SCALAR) return stack.finish_list(values_mark, target_integer(assignment.value_count()));
    stack.cut_to(gimme == GIMME_LIST ? values_mark + assignment.gather_results(targets) : values_mark);
    return stack.finish();
}

// The rest of `(...) = (LIST);` into scalar lexicals, from the first target that takes more than a plain copy, done
// as its ops would do it: each remaining new lexical comes into scope before the first of them is assigned, which may
// run code. The first has come into scope already. The targets before it took their values without running any, and
// none of them is among the rest.
[[gnu::cold]] [[gnu::noinline]] static OP* rest_of_values(OP* first, OP* assignment, I32 values_mark, size_t index) {
    Stack stack;
    I32 targets = 0;
    for (const OP* op = first; op != assignment; op = op->next) targets++;
    stack.reserve(targets);
    I32 targets_mark = stack.height();
    for (const OP* op = first; op != assignment; op = op->next) {
        if (op != first && op->has_private(OpPrivate::INTRO)) save_lexical(op->targ);
        stack.push_reserved(op->target());
    }
    stack.store();
    VK_op = assignment;
    std::span<SV*> values = stack.above(values_mark).first(targets_mark - values_mark).subspan(index);
    ListAssignment rest(values, GIMME_VOID);
    deal_out(rest, assignment, values, stack.above(targets_mark));
    stack.cut_to(values_mark);
    stack.store();
    return run_next_statement(assignment->next);
}

// Whether a value from `later` on is the target itself. Mostly there is one to compare, or none.
static bool is_among_later(SV* const* later, SV* const* end, const SV* target) {
    for (; later != end; later++) {
        if (*later == target) return true;
    }
    return false;
}

// A value of `(...) = (LIST);` into its scalar target: a plain number, the commonest where the values are worked out as
// in my ($rr, $ii) = ($zr * $zr, $zi * $zi), in line, and whatever else took_value_at_once() takes out of line, so
// that the loop over the values keeps what it walks in registers.
[[gnu::noinline]] static bool took_other_value_at_once(SV* target, SV* value) {
    return took_value_at_once(target, value);
}

[[gnu::always_inline]] static inline bool took_listed_value(SV* target, SV* value) {
    return target->took_plain_number(value, 0, SvFlag::TEMP) || took_other_value_at_once(target, value);
}

// `(...) = (LIST);` into scalar lexicals, new or not, as many as the values, which lie on the stack: run by the mark
// of the targets, it does the work of their ops and of the assignment. A new lexical comes into scope as its op would
// bring it, and a target takes its value at once while that runs no code and no later value is the target itself, as
// an alias can make it.
OP* values_into_lexicals() {
    OP* first = VK_op->next;
    OP* assignment = first;
    size_t targets = 0;
    for (; assignment->ppaddr == Vesk_pp_padsv; assignment = assignment->next) targets++;
    Stack stack;
    I32 values_mark = top_mark();
    std::span<SV*> values = stack.above(values_mark);
    if (assignment->ppaddr != Vesk_pp_aassign || values.size() != targets || !ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_pushmark();

    pop_mark();
    reserve_save_words(static_cast<I32>(targets));
    VK_tainted = false;  // as before each target; a plain copy leaves it so
    // There are as many targets as values, so the values' end is the targets' too. No copy below runs code, so the
    // pad stays where it is.
    SV** end = values.data() + values.size();
    SV* const* pad = VK_curpad;
    OP* op = first;
    for (SV** slot = values.data(); slot != end; slot++, op = op->next) {
        SV* target = pad[op->targ];
        if (op->has_private(OpPrivate::INTRO)) save_short_lexical_reserved(op->targ, target);
        if (is_among_later(slot + 1, end, target) || !took_listed_value(target, or_undef(*slot))) [[unlikely]]
            return rest_of_values(op, assignment, values_mark, slot - values.data());
    }
    stack.cut_to(values_mark);
    stack.store();
    return run_next_untraced_statement(assignment->next);
}

// The group that a value of `(...) = ($1, $2, ...);` reads, while its glob's scalar is still the variable of a group
// with that magic alone, which `local *1`, `*1 = \$x` or a tie can change; else 0. The magic says which group it is.
[[gnu::always_inline]] static inline U32 group_read_by(const OP* value) {
    const SV* sv = value->as<SVOP>()->gv()->sv();
    const MAGIC* mg = sv ? match_variable_magic(sv) : nullptr;
    return mg ? digit_group(mg) : 0;
}

// A group of a match that has_plain_groups() into a target that is_quiet_plain_target(): its bytes into the room that
// the target kept from its last value, or undef for a group that took no part; the general fetch does the rest.
[[gnu::always_inline]] static inline void copy_group(REGEXP* rx, const REGEXP_body& pattern, U32 group, SV* target) {
    if (group <= pattern.NPARENS) [[likely]] {
        re_offs bounds = pattern.OFFS[group];
        if (!bounds.is_set()) return target->clear_content();
        std::optional<std::string_view> text = kept_group_text(pattern, bounds);
        bool has_room = text && target->type() >= SvType::PV && text->size() < target->len();
        if (has_room && wrote_capture_over(target, *text, pattern.EXTFLAGS & RegexFlag::MATCH_UTF8)) return;
    }
    Vesk_reg_numbered_buff_fetch(rx, static_cast<I32>(group), target);
}

// The rest of `(...) = ($1, $2, ...);` from the target of `op`, which is in scope, and the value of `from` on: the
// values are pushed as their ops would push them, and dealt out as values_into_lexicals() would deal them.
[[gnu::cold]] [[gnu::noinline]] static OP* rest_of_captures(const OP* values_mark, const OP* from, OP* op) {
    Stack stack;
    I32 mark = stack.height();
    size_t index = 0;
    for (const OP* value = values_mark->next; value->ppaddr == Vesk_pp_gvsv; value = value->next) {
        if (value == from) index = stack.height() - mark;
        stack.push(value->as<SVOP>()->gv()->ensure_sv());
    }
    stack.store();
    OP* assignment = op;
    while (assignment->ppaddr == Vesk_pp_padsv) assignment = assignment->next;
    return rest_of_values(op, assignment, mark, index);
}

// `(...) = ($1, $2, ...);` into scalar lexicals, run by the mark of the values in place of every op up to the
// assignment's: each lexical comes into scope as its op would bring it, and takes its group of the last successful
// match. What the compiler saw stands but for the globs' scalars and the match, which the run reads; a value or a
// target that may be more than that goes the way of the ops.
OP* captures_into_lexicals() {
    const OP* first_value = VK_op->next;
    const OP* targets_mark = first_value;
    I32 count = 0;
    for (; targets_mark->ppaddr == Vesk_pp_gvsv; targets_mark = targets_mark->next) count++;
    REGEXP* rx = plainly_read_match();
    if (targets_mark->ppaddr != values_into_lexicals || !rx || !has_plain_groups(rx->fields()) ||
        !ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_pushmark();

    reserve_save_words(count * SHORT_LEXICAL_WORDS);
    VK_tainted = false;  // as before each target; a plain copy leaves it so
    // Nothing below runs code, so the pad and the match stay where they are.
    SV** pad = VK_curpad;
    const REGEXP_body& pattern = rx->fields();
    OP* op = targets_mark->next;
    for (const OP* value = first_value; value != targets_mark; value = value->next, op = op->next) {
        SV* target = pad[op->targ];
        if (op->has_private(OpPrivate::INTRO)) save_short_lexical_reserved(op->targ, target);
        U32 group = group_read_by(value);
        if (!group || !is_quiet_plain_target(target)) [[unlikely]]
            return rest_of_captures(VK_op, value, op);
        copy_group(rx, pattern, group, target);
    }
    return run_next_untraced_statement(op->next);
}
