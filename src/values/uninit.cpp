// Naming the variable behind an undefined value. The search walks the operands of the running op. Where an operand is
// the only suspect, a plausible name will do; where there are several, the variable must hold this very value.
#include "vesk/vesk.h"

// Finds a name such as "$list[3]" or "within @list" for the variable an undefined value came from,
// and puts it into the warning. Vesk_report_uninit starts Search::in at the running op, and the
// search recurses through the operands until a helper returns a name. The match flag carries the
// required certainty: when false, an operand may be named by its position alone; when true, it
// must hold the searched value itself, compared by address. On the way down match can turn from
// false to true but not back. A null name means the warning is given without one.
static constexpr I32 MAX_SEARCHED_ELEMENTS = 1000;
static constexpr STRLEN MAX_SHOWN_KEY = 32;

static SV* glob_variable_name(GV* gv, char sigil) {
    const char prefix[] = {sigil, '\0'};
    SV* name = Vesk_sv_newmortal();
    Vesk_gv_fullname4(name, gv, prefix, false);
    // A name that begins with a control character is made printable: the sigil followed by
    // control-W becomes "$^W". Index 1 is the first character after the sigil.
    if (name->cur() > 1 && name->pv()[1] >= to_control('A') && name->pv()[1] <= to_control('Z')) {
        const char spelling[] = {'^', to_control(name->pv()[1])};
        Vesk_sv_insert_flags(name, 1, 1, spelling, sizeof spelling, CONV_NONE);
    }
    return name;
}

static SV* lexical_name(CV* cv, PadOffset offset) {
    // Pad searches pass no sub, which stands for the one now running.
    if (!cv) cv = Vesk_find_runcv(nullptr);
    if (!cv || !cv->padlist()) return nullptr;
    PadName* name = pad_name_at(pad_names(cv->padlist()), offset);
    return name ? mortal_string(name->pv_view(), name->is_utf8()) : nullptr;
}

// A glob gives a package variable's name; otherwise pad_offset picks a lexical, and a null
// glob_or_sub is allowed. The name is built with the container's sigil, which an element then
// overwrites: "@list" with index 3 becomes "$list[3]". SUBSCRIPT_WITHIN keeps the sigil, as in
// "within @list". SUBSCRIPT_HASH needs a key. The result is null when the pad slot has no name.
SV* Vesk_varname(SV* glob_or_sub, char sigil, U32 pad_offset, SV* key, I32 index, Subscript kind) {
    SV* name = glob_or_sub && glob_or_sub->is_glob() ? glob_variable_name(glob_or_sub->as<GV>(), sigil)
                                                     : lexical_name(static_cast<CV*>(glob_or_sub), pad_offset);
    if (!name) return nullptr;

    if (kind == SUBSCRIPT_HASH) {
        std::string_view text = key->text();
        const char* shown = Vesk_pv_pretty(Vesk_sv_newmortal(), text.data(), text.size(), MAX_SHOWN_KEY, nullptr,
                                           nullptr, ESCAPE_QUOTE | ESCAPE_ELLIPSIS | ESCAPE_DETECT_UTF8);
        *name->pv() = '$';
        Vesk_sv_catpvf(name, "{%s}", shown);
    } else if (kind == SUBSCRIPT_ARRAY) {
        *name->pv() = '$';
        Vesk_sv_catpvf(name, "[%ld]", long{index});
    } else if (kind == SUBSCRIPT_WITHIN) {
        constexpr std::string_view within = "within ";
        Vesk_sv_insert_flags(name, 0, 0, within.data(), within.size(), CONV_NONE);
    }
    return name;
}

static SV* S_hash_key_of_value(const HV* hv, const SV* value) {
    // Magical and large hashes are passed over, which bounds the work done for one warning.
    if (!hv || hv->is_magical() || !hv->buckets() || hv->fields().KEYS > MAX_SEARCHED_ELEMENTS) return nullptr;
    // An immortal value can sit in many places at once, so finding its address would prove
    // nothing.
    if (!value || value->is_immortal()) return nullptr;
    // Compares addresses, not contents: another undefined value in the hash is not a match.
    HE* entry = find_entry(hv, [&](const HE* candidate) { return candidate->value == value; });
    return entry && entry->key ? Vesk_hv_iterkeysv(entry) : nullptr;
}

static I32 S_array_index_of_value(const AV* av, const SV* value) {
    if (!av || av->is_magical() || av->fill() > MAX_SEARCHED_ELEMENTS || value == &VK_sv_undef) return -1;
    // Runs from the last index down, so the highest one wins if the value is stored twice. An
    // empty array starts at -1, which is also the answer for not found.
    I32 index = av->fill();
    while (index >= 0 && av->array()[index] != value) index--;
    return index;
}

// The ops that can make an undefined value out of defined operands.
static bool can_yield_undef(OpType type) {
    // clang-format off
    switch (type) {
    case OP_PROTOTYPE: case OP_BACKTICK: case OP_UNDEF: case OP_NCMP: case OP_SMARTMATCH: case OP_SUBSTR:
    case OP_AEACH: case OP_EACH: case OP_UNPACK: case OP_SORT: case OP_CALLER: case OP_PIPE_OP: case OP_FILENO:
    case OP_BINMODE: case OP_TIED: case OP_GETC: case OP_SYSOPEN: case OP_SYSSEEK: case OP_SYSREAD: case OP_IOCTL:
    case OP_SEND: case OP_SOCKET: case OP_SOCKPAIR: case OP_BIND: case OP_CONNECT: case OP_LISTEN: case OP_ACCEPT:
    case OP_SHUTDOWN: case OP_SSOCKOPT: case OP_GETPEERNAME: case OP_READLINK: case OP_OPEN_DIR: case OP_READDIR:
    case OP_TELLDIR: case OP_SEEKDIR: case OP_REWINDDIR: case OP_CLOSEDIR: case OP_GMTIME: case OP_ALARM:
    case OP_SEMGET: case OP_DOFILE: case OP_ENTEREVAL: case OP_GETLOGIN: case OP_CUSTOM:
        return true;
    default:
        // The file tests are taken as a range, which relies on their op numbers being consecutive.
        return type >= OP_FTRREAD && type <= OP_FTBINARY;
    }
    // clang-format on
}

namespace {

// An array or hash as an op names it: by a glob, or else by a pad slot.
struct Aggregate {
    SV* container = nullptr;
    // When null, the container is a lexical and slot says which one.
    GV* gv = nullptr;
    PadOffset slot = 0;
    bool is_hash = false;

    SV* name(Subscript kind, SV* key = nullptr, I32 index = 0) const {
        return Vesk_varname(gv, is_hash ? '%' : '@', slot, key, index, kind);
    }
};

class Search {
public:
    explicit Search(const SV* value) : value_(value) {}

    SV* in(const OP* op, bool match) const;

private:
    SV* in_siblings(const OP* first, bool match) const;
    SV* in_whole_aggregate(const OP* op, bool match) const;
    SV* in_element(const OP* op, bool match) const;
    SV* in_open(const OP* op, bool match) const;
    SV* inside(const Aggregate& aggregate, bool match) const;
    SV* at_index(const Aggregate& array, I32 index, bool match) const;
    SV* glob_scalar(GV* gv, bool match) const;
    SV* pad_scalar(const OP* op, bool match) const;
    SV* fast_element(const OP* op, bool match) const;
    SV* in_printed(const OP* op) const;
    SV* as_default_subject(const OP* op) const;
    SV* as_line_number() const;
    SV* as_record_separator() const;

    const SV* value_;
};

}  // namespace

static GV* glob_of(const OP* op) {
    const SV* sv = op->as<SVOP>()->sv;
    return sv && sv->is_glob() ? op->as<SVOP>()->gv() : nullptr;
}

// The container is null when the op does not name one outright.
static Aggregate aggregate_of(const OP* op) {
    bool is_hash = op->is(OP_PADHV) || op->is(OP_RV2HV);
    if (op->is(OP_PADAV) || op->is(OP_PADHV)) return {op->target(), nullptr, op->targ, is_hash};
    // Something like @$ref has no glob beneath it, so it yields an empty Aggregate.
    if (!(op->is(OP_RV2AV) || op->is(OP_RV2HV)) || !op->first_kid()->is(OP_GV)) return {};
    GV* gv = glob_of(op->first_kid());
    if (!gv) return {};
    // The glob may exist without having such an array or hash. The container is then null although
    // gv is set.
    return {is_hash ? static_cast<SV*>(gv->hv()) : gv->av(), gv, 0, is_hash};
}

SV* Search::glob_scalar(GV* gv, bool match) const {
    // Without a stash there is no package to build a full name from.
    if (!gv || !gv->stash() || (match && gv->sv() != value_)) return nullptr;
    return Vesk_varname(gv, '$', 0, nullptr, 0, SUBSCRIPT_NONE);
}

// Tries to name the exact element first. Failing that, "within @list" is offered when match is
// false, since it claims less than a match demands. The caller has already made sure that the
// container is not null.
SV* Search::inside(const Aggregate& aggregate, bool match) const {
    if (aggregate.is_hash) {
        SV* key = S_hash_key_of_value(aggregate.container->as<HV>(), value_);
        if (key) return aggregate.name(SUBSCRIPT_HASH, key);
    } else if (I32 index = S_array_index_of_value(aggregate.container->as<AV>(), value_); index >= 0) {
        return aggregate.name(SUBSCRIPT_ARRAY, nullptr, index);
    }
    return match ? nullptr : aggregate.name(SUBSCRIPT_WITHIN);
}

SV* Search::at_index(const Aggregate& array, I32 index, bool match) const {
    AV* av = static_cast<AV*>(array.container);
    // The array is looked at just when a match is required. Otherwise the index alone is enough,
    // and the container may be null.
    if (match && (!av || av->is_magical() || av->fetch(index) != value_)) return nullptr;
    return array.name(SUBSCRIPT_ARRAY, nullptr, index);
}

SV* Search::in_whole_aggregate(const OP* op, bool match) const {
    Aggregate aggregate = aggregate_of(op);
    if (aggregate.container) return inside(aggregate, match);
    // If the running op itself dereferences an expression, its operand is the suspect. Further
    // down, the value would be an element of an unknown container, so no name is given.
    return op == VK_op ? in(op->first_kid(), match) : nullptr;
}

SV* Search::in_element(const OP* op, bool match) const {
    const OP* subscript = op->as<BINOP>()->last;
    // When the element op is the one running, the undefined value is its subscript. Under another
    // op, the element it fetched is the suspect.
    if (op == VK_op) return in(subscript, match);

    Aggregate aggregate = aggregate_of(op->first_kid());
    if (!aggregate.container) return nullptr;
    bool negated = subscript->is(OP_NEGATE);
    if (negated) subscript = subscript->first_kid();
    // A computed subscript cannot be read from the op, so the container is searched for the value
    // instead.
    if (!subscript->is(OP_CONST) || !subscript->as<SVOP>()->sv->is_defined()) return inside(aggregate, match);

    SV* key = subscript->as<SVOP>()->sv;
    // The minus sign is put back as text: $h{-foo} gets the key "-foo", and a negated 1 on an
    // array gives index -1.
    if (negated) key = mortal(Vesk_newSVpvf("-%-p", key));
    if (!aggregate.is_hash) return at_index(aggregate, key->integer(), match);
    // Without match the key is named even if the hash lacks it, since a missing element reads as
    // undefined too.
    if (match) {
        HE* entry = aggregate.container->is_magical() ? nullptr : aggregate.container->as<HV>()->fetch_entry(key);
        if (!entry || entry->value != value_) return nullptr;
    }
    return aggregate.name(SUBSCRIPT_HASH, key);
}

// With one argument, open takes the file's name from the handle's scalar.
SV* Search::in_open(const OP* op, bool match) const {
    const OP* first = op->first_kid();
    if (first && first->is(OP_PUSHMARK)) first = first->sibling;
    // With no operand or with several, the general search applies. The handle's scalar is
    // considered just for a lone operand.
    if (!first || first->sibling) return in_siblings(first, match);
    return first->is(OP_GV) ? glob_scalar(glob_of(first), match) : nullptr;
}

static bool is_suspect(const OP* op) {
    if (op->is(OP_CONST)) return !op->as<SVOP>()->sv || !op->as<SVOP>()->sv->is_defined();
    // A pushmark or a null op without kids supplies no value that could be undefined.
    return !op->is(OP_PUSHMARK) && !(op->is(OP_NULL) && !op->has(OpFlag::KIDS));
}

// In $x + 1 the constant is ruled out, so $x is the one suspect and keeps the caller's match. In
// $x + $y there are two, so both are searched with match set, and the first that holds the value
// gives the name.
SV* Search::in_siblings(const OP* first, bool match) const {
    const OP* suspect = nullptr;
    int suspects = 0;
    for (const OP* op = first; op; op = op->sibling) {
        if (!is_suspect(op)) continue;
        suspect = op;
        suspects++;
    }
    if (suspects == 1) return in(suspect, match);
    for (const OP* op = first; op; op = op->sibling) {
        if (SV* name = in(op, true)) return name;
    }
    return nullptr;
}

SV* Search::pad_scalar(const OP* op, bool match) const {
    if (match && op->target() != value_) return nullptr;
    return Vesk_varname(nullptr, '$', op->targ, nullptr, 0, SUBSCRIPT_NONE);
}

SV* Search::fast_element(const OP* op, bool match) const {
    // The fast element ops carry their constant index in private_bits, so there is no subscript op
    // to visit.
    if (op->is(OP_AELEMFAST_LEX)) return at_index({op->target(), nullptr, op->targ}, op->private_bits, match);
    GV* gv = glob_of(op);
    return gv ? at_index({gv->av(), gv}, op->private_bits, match) : nullptr;
}

// What is printed follows the handle, if one was given.
SV* Search::in_printed(const OP* op) const {
    const OP* first = op->first_kid();
    bool has_handle = op->has(OpFlag::STACKED) && first->is(OP_PUSHMARK);
    // With a handle the order is pushmark, handle, then the printed values, hence two steps. Match
    // is set, so a printed variable is named only if it holds the value.
    return in_siblings(has_handle ? first->sibling->sibling : first, true);
}

// The ops that read a special variable of their own accord: $_, $. and $/.
SV* Search::as_default_subject(const OP* op) const {
    // STACKED means that the op was given a subject of its own, so $_ is not involved and the
    // operands are searched.
    if (op->has(OpFlag::STACKED)) return nullptr;
    bool is_subject = value_ == (op->has_private(OpPrivate::TARGET_MY) ? op->target() : VK_defgv->ensure_sv());
    return is_subject ? mortal_string("$_") : nullptr;
}

SV* Search::as_line_number() const {
    GV* line_number = find_glob(".", LOOKUP_UNQUALIFIED, SvType::PV);
    return line_number && line_number->sv() == value_ ? mortal_string("$.") : nullptr;
}

SV* Search::as_record_separator() const {
    // $/ may hold a reference to a record size. The undefined value is then what it refers to,
    // hence the extra dereference in the name.
    return VK_rs && VK_rs->is_reference() && VK_rs->rv() == value_ ? mortal_string("${$/}") : nullptr;
}

SV* Search::in(const OP* op, bool match) const {
    // The recursion follows the nesting of the expression. When the stack runs short, the search
    // gives up and the warning simply goes without a name.
    if (!op || !has_stack_room()) return nullptr;
    if (match && (!value_ || value_->is_immortal())) return nullptr;

    const OP* first = op->first_kid();
    SV* special = nullptr;
    switch (op->type) {
        case OP_PADAV:
        case OP_PADHV:
        case OP_RV2AV:
        case OP_RV2HV: return in_whole_aggregate(op, match);
        case OP_PADSV: return pad_scalar(op, match);
        case OP_GVSV: return glob_scalar(glob_of(op), match);
        case OP_RV2SV: return first->is(OP_GV) ? glob_scalar(glob_of(first), match) : in(first, true);
        case OP_AELEMFAST:
        case OP_AELEMFAST_LEX: return fast_element(op, match);
        case OP_EXISTS:
            // exists does not read the element, so the subscript is the only operand worth naming.
            return first->was(OP_AELEM) || first->was(OP_HELEM) ? in(first->as<BINOP>()->last, match) : nullptr;
        case OP_AELEM:
        case OP_HELEM: return in_element(op, match);
        case OP_AASSIGN: return in(first, match);
        case OP_OPEN: return in_open(op, match);
        case OP_MATCH:
        case OP_SUBST:
        case OP_TRANS:
        case OP_TRANSR: special = as_default_subject(op); break;
        case OP_PRTF:
        case OP_PRINT:
        case OP_SAY: return in_printed(op);
        case OP_ENTERSUB:
        // The value came out of the called code, so naming an argument would mislead.
        case OP_GOTO: return nullptr;
        case OP_FLIP:
        case OP_FLOP: special = as_line_number(); break;
        case OP_POS:
            if (!op->has(OpFlag::MOD)) return nullptr;
            [[fallthrough]];
        case OP_CHOMP:
        case OP_SCHOMP: special = as_record_separator(); break;
        // These ops may have produced the undefined value themselves, so an operand is blamed only
        // if it holds it.
        default: match = match || can_yield_undef(op->type);
    }
    return special ? special : in_siblings(first, match);
}

static SV* S_uninit_var_search(const OP* op, const SV* value, bool match) { return Search(value).in(op, match); }

void warn_if_uninitialized(const SV* value) {
    // Checking the category first saves the whole search when the warning is off.
    if (Vesk_ckwarn(WARN_UNINITIALIZED)) Vesk_report_uninit(value);
}

void Vesk_report_uninit(const SV* value) {
    if (!VK_op) return Vesk_warner(WARN_UNINITIALIZED, VK_warn_uninit, "", "", "");

    // The names of lexicals and their values are reached through the current pad, so without one
    // no search is made.
    SV* name = value && VK_curpad ? S_uninit_var_search(VK_op, value, false) : nullptr;
    // The space travels with the name, so a message without a name has no gap to close.
    if (name) Vesk_sv_insert_flags(name, 0, 0, " ", 1, CONV_NONE);
    Vesk_warner(WARN_UNINITIALIZED, VK_warn_uninit_sv, name ? name : &VK_sv_no, " in ", Vesk_op_description(VK_op));
}
