// Overloading: each class's table of methods, choosing the method for an operation, and calling it.
#include "runtime/internal.h"

// Decides what an operation does when an operand's class overloads it, and runs the chosen script
// method. Ops enter through Vesk_try_amagic_un and Vesk_try_amagic_bin, which fetch magical
// operands first and then reach Vesk_amagic_call. That brings the classes' tables up to date, lets
// choose_method find or derive a method, calls it and fits its result to the operation. A null
// result tells the caller to carry on with the built-in operation. Tables hang on the stash as
// magic and are rebuilt once VK_amagic_generation or the class's own generation has moved.
U32 VK_amagic_generation;

namespace {

enum class Fallback : U8 {
    never = 1,  // only the method that was asked for will do
    unspecified,
    builtin,  // when nothing can be derived either, the built-in operation applies
};

// The payload of a stash's overload_table magic.
struct overload_table {
    static constexpr U8 HAS_ENTRIES = 0x1, HAS_OPERATORS = 0x2;

    U8 flags;
    Fallback fallback;
    // Both numbers must equal the present ones for the table to be used: this one follows the
    // class, the next follows VK_amagic_generation.
    U32 cache_generation;
    U32 overload_generation;
    SV* table[OVERLOAD_COUNT];  // counted: a sub, or the glob of a method that is to be autoloaded

    SV* operator[](Overload method) const { return table[static_cast<U32>(method)]; }
    bool may_derive() const { return fallback != Fallback::never; }
};

// One operation, and what has been decided about it. The tables are good only until script code runs.
struct Operation {
    SV* left;
    SV* right;
    Overload method;
    U32 flags;
    const overload_table* left_table = nullptr;
    const overload_table* right_table = nullptr;

    SV* code = nullptr;
    bool of_right = false;  // the method belongs to the right operand
    bool swapped = false;   // the method is told that its operands are the other way round
    bool mutates = false;   // it changes its object, which therefore must not be shared
    bool converts = false;  // it stands in for another, and its result must be made to fit
    bool is_nomethod = false;

    bool is_assignment() const { return flags & AMAGIC_ASSIGN; }
    bool is_unary() const { return flags & AMAGIC_UNARY; }
    // Drops the first character of the internal name, and uses the assignment form when the
    // operation is one, so `$x += 1` is reported as "+=".
    std::string_view name() const { return method_name(is_assignment() ? assignment_form(method) : method).substr(1); }

    bool take_left(Overload candidate) {
        // A failed try also clears `code`, so after a chain of tries it holds the last one's
        // answer, and callers may test it for null.
        code = left_table ? (*left_table)[candidate] : nullptr;
        return code;
    }
    bool take_right(Overload candidate) {
        code = right_table ? (*right_table)[candidate] : nullptr;
        // A method of the right operand gets its own object first, so it must be told of the swap.
        // A failed try sets both flags back to false.
        return swapped = of_right = code;
    }
};

}  // namespace

static U32 table_generation(HV* stash) {
    const mro_meta& meta = *mro_of(stash);
    return meta.PKG_GEN + method_generation(meta);
}

static overload_table* table_of(const HV* stash) {
    MAGIC* mg = find_magic(stash, MAGIC_OVERLOAD_TABLE);
    return mg ? mg->payload<overload_table>() : nullptr;
}

static void release_entries(overload_table& table) {
    for (SV*& entry : table.table) replace_and_release(entry, nullptr);
}

int Vesk_magic_freeovrld(SV*, MAGIC* mg) {
    // Gives back the references that rebuild_table took for the entries.
    if (auto* table = mg->payload<overload_table>()) release_entries(*table);
    return 0;
}

static GV* find_operator_glob(HV* stash, Overload method) {
    std::string_view name = method_name(method);
    return Vesk_gv_fetchmeth_pvn(stash, name.data(), name.size(), -1, 0);
}

// The glob "()" of the class that has it: a cache entry would not have its scalar.
static GV* find_fallback_glob(HV* stash) {
    GV* gv = find_operator_glob(stash, Overload::fallback);
    if (!gv || !gv->gp()->CVGEN) return gv;
    drop_cached_method(gv->gp());
    return find_operator_glob(stash, Overload::fallback);
}

// With a true value the built-in operation is the last resort; a defined but false one, such as 0,
// forbids deriving; undef, or no glob or scalar at all, leaves it unspecified.
static Fallback fallback_of(const GV* gv) {
    if (!gv || !gv->sv()) return Fallback::unspecified;
    if (gv->sv()->truth()) return Fallback::builtin;
    return gv->sv()->is_defined() ? Fallback::never : Fallback::unspecified;
}

// A method that was given by name is overload::nil, with the name in the glob's scalar.
static bool stands_for_name(const CV* cv) {
    const GV* home = cv->gv();
    return home && home->name()->text() == "nil" && home->stash() && is_named(home->stash(), "overload");
}

static CV* resolve_by_name(HV* stash, GV* gv, Overload method, bool destructing) {
    SV* name = gv->sv() && gv->sv()->has(SvFlag::POK) ? gv->sv() : nullptr;
    // The search starts at the class whose table is being built, not where the overload was
    // declared. If a base class gives the name "as_text" and a subclass defines its own as_text,
    // the subclass's table gets the subclass's sub.
    GV* target = name ? as_glob(Vesk_gv_fetchmethod_sv_flags(stash, name, 0)) : nullptr;
    // During destruction a missing method is no error: null makes find_entries give up, and the
    // stash is left without a table.
    if (target || destructing) return target ? target->cv() : nullptr;
    Vesk_croak("%s method \"%-256p\" overloading \"%s\" in package \"%2p\"",
               gv->gp()->CVGEN ? "Stub found while resolving" : "Can't resolve", name ? name : mortal_string("???"),
               method_name(method).data() + (method != Overload::destroy), stash->name());
}

// The entries are kept alive only by the temporaries, since the search may die. False when one cannot be resolved.
static bool find_entries(HV* stash, overload_table& table, bool destructing) {
    GV* fallback = find_fallback_glob(stash);
    table.fallback = fallback_of(fallback);
    // Without a fallback glob only the last slot is looked up, and the operator slots before it
    // stay null.
    for (U32 slot = fallback ? 1 : OVERLOAD_COUNT - 1; slot < OVERLOAD_COUNT; slot++) {
        auto method = static_cast<Overload>(slot);
        GV* gv = method == Overload::destroy ? Vesk_gv_fetchmeth_pv_autoload(stash, "DESTROY", 0, 0)
                                             : find_operator_glob(stash, method);
        if (!gv) continue;
        CV* cv = gv->cv();
        if (cv && stands_for_name(cv) && !(cv = resolve_by_name(stash, gv, method, destructing))) return false;

        table.table[slot] = keep_alive<SV>(cv ? static_cast<SV*>(cv) : gv);
        table.flags |= overload_table::HAS_ENTRIES;
        // A DESTROY alone does not count as an operator, so operator_table ignores a class that
        // has nothing else.
        if (cv && method != Overload::destroy) table.flags |= overload_table::HAS_OPERATORS;
    }
    return true;
}

[[gnu::cold]] static const overload_table* rebuild_table(HV* stash, bool destructing) {
    enter_scope_with_temporaries();
    // The generations are read before the search. If something changes while it runs, the new
    // table is already out of date and the next use rebuilds it.
    overload_table table{.cache_generation = table_generation(stash), .overload_generation = VK_amagic_generation};
    bool complete = find_entries(stash, table, destructing);
    Vesk_sv_unmagic(stash, MAGIC_OVERLOAD_TABLE);
    if (complete) {
        // The table needs references of its own, because those of the temporaries end with the
        // scope below.
        for (SV* entry : table.table) retain(entry);
        Vesk_sv_magicext(stash, nullptr, MAGIC_OVERLOAD_TABLE, builtin_vtable(MagicVtable::ovrld),
                         reinterpret_cast<const char*>(&table), sizeof table);
    }
    leave_scope_with_temporaries();
    // The table is looked up again on the stash, which gives null when an entry could not be
    // resolved.
    return table_of(stash);
}

// Null only while destructing, or for a stash without a name.
static const overload_table* current_table(HV* stash, bool destructing) {
    const overload_table* table = table_of(stash);
    if (table && table->overload_generation == VK_amagic_generation &&
        table->cache_generation == table_generation(stash)) [[likely]] {
        return table;
    }
    return stash->name() ? rebuild_table(stash, destructing) : nullptr;
}

// Returns 1 if the class has operators and 0 if it has none; -1 means that a named class's table
// could not be completed during destruction.
int Vesk_Gv_AMupdate(HV* stash, bool destructing) {
    const overload_table* table = current_table(stash, destructing);
    if (!table) return destructing && stash->name() ? -1 : 0;
    return (table->flags & overload_table::HAS_OPERATORS) != 0;
}

static CV* autoload_handler(HV* stash, Overload method) {
    GV* gv = as_glob(Vesk_gv_fetchmethod_autoload(stash, method_name(method).data(), true));
    return gv ? gv->cv() : nullptr;
}

// For any method but destroy, a name that cannot be resolved croaks while the table is built. A
// glob entry has no sub yet, so the autoload search is repeated at every request.
CV* Vesk_gv_handler(HV* stash, Overload method) {
    if (!stash || !stash->name()) return nullptr;
    const overload_table* table = current_table(stash, method == Overload::destroy);
    if (!table) return autoload_handler(stash, method);
    SV* entry = (*table)[method];
    if (!entry) return nullptr;
    return entry->is_glob() ? autoload_handler(stash, method) : entry->as<CV>();
}

// `lasting` becomes true only when a current table shows an empty destroy slot. A sub that was
// found, or anything from an autoload search, is reported as not lasting.
CV* destroy_handler(HV* stash, bool& lasting) {
    lasting = false;
    if (!stash || !stash->name()) return nullptr;
    const overload_table* table = current_table(stash, true);
    if (!table) return autoload_handler(stash, Overload::destroy);
    SV* entry = (*table)[Overload::destroy];
    if (entry && entry->is_glob()) return autoload_handler(stash, Overload::destroy);
    lasting = !entry;
    return entry ? entry->as<CV>() : nullptr;
}

bool Vesk_amagic_is_enabled(Overload method) {
    SV* disabled = Vesk_refcounted_he_fetch_pv(VK_curcop->hints_hash, "overloading", 0, 0);
    // An undefined hint turns every overload off, and a defined one that is no string leaves all
    // on. A string is a bit mask of the methods turned off: slot 11 is bit 3 of byte 1, and slots
    // past its end stay enabled.
    if (!disabled->is_defined()) return false;
    if (!disabled->has(SvFlag::POK)) return true;
    U32 slot = static_cast<U32>(method);
    return slot / 8 >= disabled->cur() || !(disabled->pv()[slot / 8] >> slot % 8 & 1);
}

static HV* overloaded_class(const SV* operand) {
    return operand->is_overloaded() && operand->rv()->is_blessed() ? operand->rv()->blessing() : nullptr;
}

// Reads the table as it stands, without checking its generations, so find_tables must call
// current_table first.
static const overload_table* operator_table(const SV* operand) {
    HV* stash = overloaded_class(operand);
    const overload_table* table = stash ? table_of(stash) : nullptr;
    return table && table->flags & overload_table::HAS_OPERATORS ? table : nullptr;
}

// Building a table may run a warning's hook, so neither is taken before both are built.
static void find_tables(Operation& op) {
    bool use_left = !(op.flags & AMAGIC_NO_LEFT), use_right = !(op.flags & AMAGIC_NO_RIGHT);
    if (HV* stash = use_left ? overloaded_class(op.left) : nullptr) current_table(stash, false);
    if (HV* stash = use_right ? overloaded_class(op.right) : nullptr) current_table(stash, false);
    if (use_left) op.left_table = operator_table(op.left);
    if (use_right) op.right_table = operator_table(op.right);
}

// The range test relies on the dereference methods standing together in the enumeration.
static bool is_dereference(Overload method) { return between(method, Overload::to_scalar, Overload::to_code); }
static bool is_step(Overload method) { return method == Overload::increment || method == Overload::decrement; }

static bool choose_own_method(Operation& op) {
    if (!op.is_assignment()) {
        if (!op.take_left(op.method)) return false;
        op.mutates = is_step(op.method);
        return true;
    }
    // For `$x += $y` the "+=" method is tried first and may change its object in place. A plain
    // "+" is the substitute, if deriving is allowed; it returns a new value, so the object need
    // not be unshared.
    op.mutates = op.take_left(assignment_form(op.method));
    return op.mutates || (op.left_table && op.left_table->may_derive() && op.take_left(op.method));
}

// Turns a step into adding or subtracting one. If `$x` stands for 5 and only "+" exists, the
// method is called with `$x` and 1, returns 6, and convert_result stores that in `$x`. With "+="
// the object changes itself, so nothing is converted.
static bool derive_step(Operation& op, Overload arithmetic) {
    op.mutates = op.take_left(assignment_form(arithmetic));
    op.converts = !op.mutates && op.take_left(arithmetic);
    if (!op.code) return false;
    op.right = &VK_sv_yes;
    op.flags |= AMAGIC_ASSIGN;
    return true;
}

static bool derive_negation(Operation& op) {
    if (!op.take_left(Overload::subtract)) return false;
    // Negation becomes a swapped subtraction from zero: for 5 the method gets 5, 0 and a true swap
    // flag, which means 0 - 5.
    op.right = mortal_integer(0);
    return op.swapped = true;
}

// A copy of a blessed scalar that needs no help from its class.
static SV* copy_of_plain_object(SV* object) {
    // References and anything above a plain magical scalar are refused, as copying their value
    // would not copy the object. The class then needs a copy method of its own.
    if (object->is_reference() || object->type() > SvType::PVMG) return nullptr;
    SV* copy = Vesk_newSVsv(object);
    copy->upgrade(SvType::PVMG);
    // The copy is made an object by hand, so it needs its own reference to the class and must be
    // added to the object count.
    copy->blessing() = retain(object->blessing());
    copy->set_flags(SvFlag::OBJECT | SvFlag::OVERLOAD);
    VK_sv_objcount++;
    return copy;
}

static bool can_derive_abs(const overload_table& table) {
    return (table[Overload::lt] || table[Overload::ncmp]) && (table[Overload::negate] || table[Overload::subtract]);
}

// Compares the operand with zero and negates it when it is below. For -3, "<" answers true, or
// "<=>" answers -1, and the negated value is returned; for 3 the operand itself comes back. The
// zero has no class, hence AMAGIC_NO_RIGHT.
static SV* derive_abs(SV* operand, const overload_table& table) {
    bool by_lt = table[Overload::lt];
    SV* answer = Vesk_amagic_call(operand, mortal_integer(0), by_lt ? Overload::lt : Overload::ncmp, AMAGIC_NO_RIGHT);
    bool negative = answer && (by_lt ? answer->truth() : answer->number() < 0);
    return negative ? call_unary_overload(operand, Overload::negate) : operand;
}

// Either chooses a method to stand in, or settles the whole operation and gives its result, or does neither.
static std::optional<SV*> derive_unary(Operation& op) {
    using enum Overload;
    // Returning the operand itself means that it is not redirected, and Vesk_amagic_deref_call
    // stops on seeing it.
    if (is_dereference(op.method)) return op.left;
    switch (op.method) {
        // An engaged null settles the matter in favour of the built-in operation, whereas
        // std::nullopt lets choose_method go on looking.
        case iterate:
        case integer:
        case filetest:
        case regexp: return nullptr;
        case increment: derive_step(op, add); break;
        case decrement: derive_step(op, subtract); break;
        // In these conversions the first method found wins, so the order of the tries decides
        // which one is used when a class has several.
        case boolean: op.take_left(number) || op.take_left(string); break;
        case number: op.take_left(string) || op.take_left(boolean); break;
        case string: op.take_left(number) || op.take_left(boolean); break;
        // The substitute gives the operand's truth, so convert_result has to invert it.
        case logical_not: op.converts = op.take_left(boolean) || op.take_left(number) || op.take_left(string); break;
        case negate: derive_negation(op); break;
        case copy:
            if (SV* object = copy_of_plain_object(op.left->rv())) return object;
            break;
        case abs:
            if (can_derive_abs(*op.left_table)) return derive_abs(op.left, *op.left_table);
            break;
        default: break;
    }
    return std::nullopt;
}

static bool may_derive(const overload_table* table) { return table && table->may_derive(); }

static bool derive_comparison(Operation& op) {
    if (!between(op.method, Overload::lt, Overload::sne)) return false;
    // This depends on the enumeration's order, numeric comparisons up to `ne` and then the string
    // ones. With only "<=>" defined, `$a < $b` calls it, and an answer of -1 is turned into true
    // by convert_result.
    Overload three_way = op.method <= Overload::ne ? Overload::ncmp : Overload::scmp;
    return op.converts = (may_derive(op.left_table) && op.take_left(three_way)) ||
                         (may_derive(op.right_table) && op.take_right(three_way));
}

static void describe_operand(SV* message, const SV* operand) {
    HV* stash = overloaded_class(operand);
    message->append(stash ? "in overloaded package " : "has no overloaded magic");
    if (stash && stash->name()) Vesk_sv_catpvf(message, "%2p", stash->name());
}

[[noreturn, gnu::cold]] static void croak_no_method(const Operation& op) {
    SV* message = mortal(Vesk_newSVpvf("Operation \"%s\": no method found,%sargument ", op.name().data(),
                                       op.is_unary() ? " " : "\n\tleft "));
    describe_operand(message, op.left);
    // A unary operation has no real right operand, so that one is mentioned only if it is
    // overloaded too.
    if (!op.is_unary() || overloaded_class(op.right)) {
        message->append(",\n\tright argument ");
        describe_operand(message, op.right);
    }
    Vesk_croak("%-p", message);
}

// An unspecified fallback forbids the built-in operation as well, though only after deriving has
// failed.
static bool forbids_builtin(const overload_table* table) { return table && table->fallback != Fallback::builtin; }

// Chooses the method to call, or gives the result when there is to be no call.
static std::optional<SV*> choose_method(Operation& op) {
    // The left operand's own method comes first, then one derived for a unary operation, then the
    // right operand's method, then a derived comparison, and nomethod last.
    if (choose_own_method(op)) [[likely]]
        return std::nullopt;
    if (op.is_unary() && may_derive(op.left_table)) {
        std::optional<SV*> result = derive_unary(op);
        if (result || op.code) return result;
    }
    // In `10 - $obj` the left operand has no table, so the method of `$obj` is used. It is called
    // with `$obj`, 10 and a true swap flag.
    if (op.take_right(op.method)) return std::nullopt;
    if (!op.is_unary() && (may_derive(op.left_table) || may_derive(op.right_table))) {
        // The built-in operators work on the operands' string forms.
        if (between(op.method, Overload::repeat, Overload::concat_assign)) return nullptr;
        if (derive_comparison(op)) return std::nullopt;
    }
    if (is_dereference(op.method)) return op.left;

    // This handler is called with a fourth argument, the operator's name, since it may stand in
    // for any operation.
    op.is_nomethod = op.take_left(Overload::nomethod) || op.take_right(Overload::nomethod);
    if (op.is_nomethod) return std::nullopt;
    if (forbids_builtin(op.left_table) || forbids_builtin(op.right_table)) croak_no_method(op);
    return nullptr;
}

static void give_own_object(SV* variable) {
    SV* copy = call_unary_overload(variable, Overload::copy);
    // Null means that no copy could be made, and the variable goes on sharing its object.
    if (!copy) return;
    enter_scope();
    // The new reference takes over the copy's count. It is released at the end of the scope, after
    // the variable has taken its own.
    variable->assign(release_at_scope_end(Vesk_newRV_noinc(copy)));
    leave_scope();
    variable->set_magic();
}

static SV* call_method(const Operation& op) {
    Vesk_push_stackinfo(StackinfoType::overload);
    enter_scope();
    Stack stack;
    stack.mark();
    // The object that owns the method comes first, whichever side of the operator it was on.
    stack.push(op.of_right ? op.right : op.left);
    stack.push(op.of_right ? op.left : op.right);
    // The third argument is true when the operands are swapped, undef for an assignment form and
    // false otherwise. A swap takes precedence, so a swapped assignment is not seen as one.
    stack.push(op.swapped ? &VK_sv_yes : op.is_assignment() ? &VK_sv_undef : &VK_sv_no);
    if (op.is_nomethod) stack.push(mortal_string(op.name()));
    stack.store();

    // The result is read before the scope is left and the previous stack comes back.
    SV* result = Vesk_call_sv(op.code, CALL_SCALAR) ? *VK_stack_sp : &VK_sv_undef;
    leave_scope();
    Vesk_pop_stackinfo();
    return or_undef(result);
}

static bool order_satisfies(Overload comparison, IV order) {
    using enum Overload;
    switch (comparison) {
        case lt:
        case slt: return order < 0;
        case le:
        case sle: return order <= 0;
        case gt:
        case sgt: return order > 0;
        case ge:
        case sge: return order >= 0;
        case eq:
        case seq: return order == 0;
        default: return order != 0;
    }
}

static SV* convert_result(const Operation& op, SV* result) {
    if (op.method == Overload::logical_not) return boolean_sv(!result->truth());
    if (!is_step(op.method)) {
        IV order = result->integer();
        // An unsigned result too big for a signed integer would read as negative, so such a value
        // counts as order 1.
        return boolean_sv(order_satisfies(op.method, result->has_all(SvFlag::IOK | SvFlag::IsUV) ? 1 : order));
    }
    // A derived step must leave the new value in the variable. If the method returned that very
    // variable, there is nothing to assign.
    if (result != op.left) op.left->assign(result);
    return op.left;
}

// Null means that the caller should perform the built-in operation. For Overload::copy the result
// is the copied object itself with a reference that the caller owns, not a reference value.
SV* Vesk_amagic_call(SV* left, SV* right, Overload method, U32 flags) {
    if (VK_curcop->has_hint(Hint::NO_OVERLOADING) && !Vesk_amagic_is_enabled(method)) return nullptr;
    check_stack_room();
    Operation op{left, right, method, flags};
    find_tables(op);
    if (std::optional<SV*> result = choose_method(op)) return *result;

    // After `$b = $a`, both refer to one object with a count of 2. A `$a++` that changes it in
    // place would alter `$b` too, so `$a` gets its own copy first.
    if (op.mutates && left->rv()->REFCNT > 1) {
        // Making the copy may run script code that replaces the class's table, which could hold
        // the last reference to the chosen method.
        keep_alive(op.code);
        give_own_object(left);
    }
    SV* result = call_method(op);
    if (op.converts) return convert_result(op, result);
    if (method != Overload::copy) return result;
    if (!result->is_reference()) Vesk_croak("Copy method did not return a reference");
    // The mortal reference must not make the copy look shared.
    SV* copy = retain(result->rv());
    if (result->has(SvFlag::TEMP) && result->REFCNT == 1) Vesk_sv_unref_flags(result, CONV_IMMEDIATE_UNREF);
    return copy;
}

// Follows overloaded dereferences until one gives a plain reference. An object that returns
// itself, or another reference to the same thing, ends the loop, so a method may answer with its
// own object.
SV* Vesk_amagic_deref_call(SV* reference, Overload method) {
    while (reference->is_overloaded()) {
        SV* answer = call_unary_overload(reference, method);
        if (!answer) break;
        if (!answer->is_reference()) Vesk_croak("Overloaded dereference did not return a reference");
        if (answer == reference || (reference->is_reference() && answer->rv() == reference->rv())) return answer;
        reference = answer;
        // A chain in which each answer is a new overloaded object need not end, and this lets a
        // signal interrupt it.
        check_signals();
    }
    return reference;
}

// The target of an op that writes straight into a lexical variable.
static SV* lexical_target() {
    bool is_lexical = VK_op->has_private(OpPrivate::TARGET_MY) && op_type_has(VK_op->type, OpArgFlags::LEXICAL_TARGET);
    return is_lexical ? VK_op->target() : nullptr;
}

static SV* deliver(SV* result, SV* target) {
    if (!target) return result;
    target->assign(result);
    return with_set_magic(target);
}

static void numify_item(I32 depth) {
    if (!VK_stack_sp[-depth]->is_reference()) return;
    // The conversion may run script code and move the stack, so the slot is worked out again from
    // VK_stack_sp when the number is stored.
    SV* number = Vesk_sv_2num(VK_stack_sp[-depth]);
    VK_stack_sp[-depth] = number;
}

// True means that the operation is done and its result has replaced the operand. On false the
// operand stays for the built-in operation, made numeric first if AMAGIC_NUMERIC asks for it.
bool Vesk_try_amagic_un(Overload method, U32 flags) {
    SV* operand = *VK_stack_sp;
    operand->get_magic();
    if (SV* result = operand->is_overloaded() ? call_unary_overload(operand, method) : nullptr) {
        // With AMAGIC_SET the result is pushed as it is, and no lexical target is written.
        result = deliver(result, flags & AMAGIC_SET ? nullptr : lexical_target());
        *VK_stack_sp = result;
        return true;
    }
    if (flags & AMAGIC_NUMERIC) numify_item(0);
    return false;
}

// `$tied + $tied` fetches twice, so the first value moves out of the way.
static void fetch_again(SV* operand) {
    SV* first = Vesk_sv_newmortal();
    if (!operand->is_defined() && Vesk_ckwarn(WARN_UNINITIALIZED)) Vesk_report_uninit(operand);
    // An undefined value is reported here and replaced by false, so the copy does not cause a
    // second warning. CONV_NO_STEAL leaves the operand's buffer in place, as it is still the right
    // operand.
    first->assign(operand->is_defined() ? operand : &VK_sv_no, CONV_NO_STEAL);
    VK_stack_sp[-1] = first;
    operand->get_magic();
}

bool Vesk_try_amagic_bin(Overload method, U32 flags) {
    SV* left = VK_stack_sp[-1];
    SV* right = VK_stack_sp[0];
    left->get_magic();
    // When both operands are one scalar, it is fetched once here; fetch_again does the second
    // fetch only if no overloaded method took over.
    if (right != left) right->get_magic();

    if (left->is_overloaded() || right->is_overloaded()) {
        // The caller's assignment flag counts only if the running op really is an assignment, so
        // `+` and `+=` can share one call.
        U32 call_flags = VK_op->is_assignment() ? flags & AMAGIC_ASSIGN : 0;
        if (SV* result = Vesk_amagic_call(left, right, method, call_flags)) {
            // For `$x += $y` the result is stored back into the left operand. Otherwise it goes to
            // the op's lexical target, if it has one.
            if (!(flags & AMAGIC_SET)) result = deliver(result, VK_op->is_assignment() ? left : lexical_target());
            *--VK_stack_sp = result;
            return true;
        }
    }
    if (left == right && left->has(SvFlag::GMG)) fetch_again(left);
    if (flags & AMAGIC_NUMERIC) {
        // The left operand is converted first, so any script code this runs is called in operand
        // order.
        numify_item(1);
        numify_item(0);
    }
    return false;
}
