// The operator ~~. The kind of the right operand picks the comparison, and the kind of the left one refines it.
// A comparison may run script code, so containers are held while they are walked and elements are fetched afresh.
#include "engine/pp_ctl/control.h"

namespace {

enum class Shape { plain, undefined, code, hash, array, pattern, object };

// What a comparison has met, so that structures which contain themselves come to an end however deep they are. The
// sets are mortal hashes keyed by address, made when first needed.
struct Seen {
    HV* left = nullptr;  // elements of arrays compared element by element
    HV* right = nullptr;
    HV* searched = nullptr;  // arrays in which a plain value is being looked for, further out
};

}  // namespace

static SV* S_smart_match(SV* left, SV* right, Seen& seen, bool left_is_copy);

static std::string_view address_key(const SV* const& sv) { return {reinterpret_cast<const char*>(&sv), sizeof sv}; }

// Only a reference, or what magic may turn into one, can lead back to a structure already met.
static bool may_lead_further(const SV* sv) { return sv->is_reference() || sv->has(SvFlag::GMG); }

static bool holds(HV* set, const SV* sv) { return set && set->exists(address_key(sv)); }

static void record(HV*& set, const SV* sv) {
    if (!set) set = mortal(new_hash());
    set->store(address_key(sv), &VK_sv_yes);
}

static Shape shape_of(const SV* sv) {
    if (!sv->is_reference()) return sv->is_defined() ? Shape::plain : Shape::undefined;
    if (sv->rv()->type() == SvType::REGEXP) return Shape::pattern;
    if (sv->rv()->is_blessed()) return Shape::object;
    switch (sv->rv()->type()) {
        case SvType::PVCV: return Shape::code;
        case SvType::PVHV: return Shape::hash;
        case SvType::PVAV: return Shape::array;
        default: return Shape::plain;
    }
}

template <class Record>
static Record* held_referent(SV* reference) {
    return keep_alive(reference->rv()->as<Record>());
}

// The test is given null for a missing element.
template <class Test>
static bool any_slot(AV* array, Test test) {
    for (I32 index = 0, last = array->last_index(); index <= last; index++) {
        if (test(array->fetch(index))) return true;
    }
    return false;
}

template <class Test>
static bool any_element(AV* array, Test test) {
    return any_slot(array, [&](SV* element) { return element && test(element); });
}

template <class Test>
static bool any_key(HV* hash, Test test) {
    Vesk_hv_iterinit(hash);
    while (HE* entry = Vesk_hv_iternext_flags(hash, 0)) {
        if (test(Vesk_hv_iterkeysv(entry))) {
            Vesk_hv_iterinit(hash);
            return true;
        }
    }
    return false;
}

// ---- Patterns

// The op outlives its own scope, because it holds the captures.
static OP* S_new_matcher(REGEXP* pattern) {
    CV* compiling = std::exchange(VK_compcv, nullptr);  // its lexical topic is no concern of this op
    PMOP* matcher = Vesk_newPMOP(OP_MATCH, OpFlag::SCALAR | OpFlag::STACKED)->as<PMOP>();
    VK_compcv = compiling;
    matcher->regex = retain(pattern);
    free_op_at_scope_end(matcher);
    enter_scope_with_temporaries();
    save_current_op();
    return matcher;
}

static bool S_matcher_test(OP* matcher, SV* value) {
    VK_op = matcher;
    push_item(value);
    Vesk_pp_match();
    return is_true_item(pop_value());
}

static void S_free_matcher() { leave_scope_with_temporaries(); }

// `subject` is taken as a hash, an array or a plain value, as its shape says.
static bool pattern_matches(SV* pattern, SV* subject, Shape shape) {
    OP* matcher = S_new_matcher(pattern->rv()->as<REGEXP>());
    auto matches = [matcher](SV* value) { return S_matcher_test(matcher, value); };
    bool found = shape == Shape::hash    ? any_key(held_referent<HV>(subject), matches)
                 : shape == Shape::array ? any_element(held_referent<AV>(subject), matches)
                                         : matches(subject);
    S_free_matcher();
    return found;
}

// ---- Subs

// The result is counted.
static SV* call_with(CV* code, SV* argument) {
    enter_scope_with_temporaries();
    push_mark();
    if (argument) push_item(argument);
    SV* result = retain(Vesk_call_sv(code, CALL_SCALAR) ? pop_value() : &VK_sv_no);
    leave_scope_with_temporaries();
    return result;
}

static SV* match_code(SV* left, CV* code) {
    bool all_pass = true;
    auto try_one = [&](SV* argument) {
        all_pass &= mortal(call_with(code, argument))->truth();
        return false;  // every one is tried
    };
    switch (shape_of(left)) {
        case Shape::hash: any_key(held_referent<HV>(left), try_one); break;
        case Shape::array: any_slot(held_referent<AV>(left), try_one); break;
        default: {
            SV* result = call_with(code, left);
            push_temporary(result);
            return result;
        }
    }
    return boolean_sv(all_pass);
}

// ---- Hashes

static bool have_same_keys(HV* walked, HV* other) {
    if (!find_tie(walked) && find_tie(other)) std::swap(walked, other);
    if (!find_tie(walked) && walked->key_count() != other->key_count()) return false;
    U32 count = 0;
    bool one_is_missing = any_key(walked, [&](SV* key) {
        count++;
        return !other->exists(key);
    });
    return !one_is_missing && count == count_keys(other);
}

static bool has_any_key(HV* hash, AV* keys) {
    return any_element(keys, [hash](SV* key) { return hash->exists(key); });
}

static bool match_hash(SV* left, SV* right) {
    HV* hash = held_referent<HV>(right);
    switch (shape_of(left)) {
        case Shape::undefined: return false;
        case Shape::hash: return have_same_keys(hash, held_referent<HV>(left));
        case Shape::array: return has_any_key(hash, held_referent<AV>(left));
        case Shape::pattern: return pattern_matches(left, right, Shape::hash);
        default: return hash->exists(left);
    }
}

// ---- Arrays

static bool is_defined_element(SV* element) {
    if (element) element->get_magic();
    return element && element->is_defined();
}

static bool elements_match(SV* left, SV* right, Seen& seen) {
    if (!left || !right) return !is_defined_element(left) && !is_defined_element(right);
    if (holds(seen.left, left) || holds(seen.right, right)) return left == right;
    if (may_lead_further(left) || may_lead_further(right)) {
        record(seen.left, left);
        record(seen.right, right);
    }
    return S_smart_match(left, right, seen, false)->truth();
}

static bool arrays_match(AV* left, AV* right, Seen& seen) {
    I32 last = right->last_index();
    if (left->last_index() != last) return false;
    for (I32 index = 0; index <= last; index++) {
        SV* expected = right->fetch(index);
        if (!elements_match(left->fetch(index), expected, seen)) return false;
    }
    return true;
}

// Each element is compared afresh, but an array that holds itself is searched only once.
static bool array_holds(AV* array, SV* value, Seen& seen) {
    if (holds(seen.searched, array)) return false;
    bool recorded = false;
    Seen inner{.searched = seen.searched};
    bool found = any_element(array, [&](SV* element) {
        if (!recorded && may_lead_further(element)) {
            record(seen.searched, array);
            inner.searched = seen.searched;
            recorded = true;
        }
        return S_smart_match(value, element, inner, true)->truth();
    });
    if (recorded) seen.searched->erase(address_key(array));
    return found;
}

static bool match_array(SV* left, SV* right, Seen& seen) {
    AV* array = held_referent<AV>(right);
    switch (shape_of(left)) {
        case Shape::hash: return has_any_key(held_referent<HV>(left), array);
        case Shape::array: return arrays_match(held_referent<AV>(left), array, seen);
        case Shape::pattern: return pattern_matches(left, right, Shape::array);
        case Shape::undefined: return any_slot(array, [](SV* element) { return !is_defined_element(element); });
        default: return array_holds(array, left, seen);
    }
}

// ---- Plain values

// Only for an op function that always leaves its answer on the stack, whatever op follows the running one.
static SV* run_comparison(OpFunction compare, SV* left, SV* right) {
    push_item(left);
    push_item(right);
    compare();
    return pop_value();
}

static SV* match_plain_value(SV* left, SV* right) {
    if (shape_of(left) == Shape::object && left->is_overloaded()) {
        if (SV* answer = Vesk_amagic_call(left, right, Overload::smartmatch, AMAGIC_NO_RIGHT)) return answer;
    }
    if (!left->is_defined()) return &VK_sv_no;

    constexpr U32 NUMERIC = SvFlag::IOK | SvFlag::NOK;
    if (right->has(NUMERIC) || (right->has(SvFlag::POK) && left->has(NUMERIC) && Vesk_looks_like_number(right))) {
        return boolean_sv(numeric_equality(left, right, VK_curcop->has_hint(Hint::INTEGER))->truth());
    }
    return run_comparison(Vesk_pp_seq, left, right);
}

static SV* S_smart_match(SV* left, SV* right, Seen& seen, bool left_is_copy) {
    check_stack_room();
    if (left->has(SvFlag::GMG) && !left_is_copy) left = Vesk_sv_mortalcopy(left);
    if (right->has(SvFlag::GMG)) right = Vesk_sv_mortalcopy(right);
    if (right->is_overloaded()) {
        if (SV* answer = Vesk_amagic_call(left, right, Overload::smartmatch, AMAGIC_NO_LEFT)) return answer;
    }

    switch (shape_of(right)) {
        case Shape::undefined: return boolean_sv(!left->is_defined());
        case Shape::object: Vesk_croak("Smart matching a non-overloaded object breaks encapsulation");
        case Shape::code: return match_code(left, held_referent<CV>(right));
        case Shape::hash: return boolean_sv(match_hash(left, right));
        case Shape::array: return boolean_sv(match_array(left, right, seen));
        case Shape::pattern: return boolean_sv(pattern_matches(right, left, shape_of(left)));
        case Shape::plain: break;
    }
    return match_plain_value(left, right);
}

OP* Vesk_pp_smartmatch() {
    OP* op = VK_op;
    SV* right = pop_value();
    SV* left = pop_value();
    Seen seen;
    push_item(S_smart_match(left, right, seen, false));
    return op->next;
}
