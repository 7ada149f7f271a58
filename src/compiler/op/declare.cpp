// my, our, state and local, and the attributes of variables and subs, which the module "attributes" applies.
#include <algorithm>

#include "compiler/op/tree.h"

static const char* declarator_word() {
    return VK_parser->declarator == KEY_our ? "our" : VK_parser->declarator == KEY_state ? "state" : "my";
}

static void end_declaration() {
    VK_parser->declarator = 0;
    VK_parser->declared_class = nullptr;
}

// ---- Names

// The other names are the punctuation, digit and control variables, which are always global.
static bool may_be_lexical(std::string_view name, bool utf8) {
    if (name.size() < 2) return name.empty();
    const U8* start = as_bytes(name.data() + 1);
    if (*start == '_') return name[0] == '$' || name.size() > 2;
    if (!utf8 || is_ascii(*start)) return is_alpha(*start);
    if (utf8_is_latin1_start(*start)) return is_idfirst_l1(utf8_from_pair(start[0], start[1]));
    return Vesk__is_utf8__vesk_idstart(start);
}

static void report_global_name(std::string_view name, U32 flags) {
    char start = name.size() > 1 ? name[1] : ' ';
    int length = name.size();
    if (is_print(start) || (flags && utf8_is_start(start))) {
        Vesk_yyerror_pv(Vesk_form("Can't use global %.*s in \"%s\"", length, name.data(), declarator_word()), flags);
    } else {
        Vesk_yyerror(Vesk_form("Can't use global %c^%c%.*s in \"%s\"", name[0], to_control(start), length - 2,
                               name.data() + 2, declarator_word()));
    }
}

PadOffset Vesk_allocmy(const char* name, STRLEN length, U32 flags) {
    if (flags & ~SvFlag::UTF8) Vesk_croak("panic: allocmy illegal flag bits 0x%lx", static_cast<unsigned long>(flags));
    std::string_view text{name, length};
    HV* our_stash = nullptr;

    if (VK_parser->declarator == KEY_our) {
        flags |= PAD_ADD_OUR;
        our_stash = VK_curstash && text != "$_" ? VK_curstash : VK_defstash;
    } else if (!may_be_lexical(text, flags)) {
        report_global_name(text, flags);
    }
    if (VK_parser->declarator == KEY_state) {
        flags |= PAD_ADD_STATE;
        // Each closure has a state variable of its own.
        if (VK_compcv->has_sub_flag(CvFlag::ANON)) VK_compcv->sub_flags() |= CvFlag::CLONE;
    }
    return Vesk_pad_add_name_pvn(name, length, flags, VK_parser->declared_class, our_stash);
}

PadOffset lexical_topic_slot() {
    PadOffset slot = VK_compcv ? Vesk_pad_findmy_pvn("$_", 2, 0) : NOT_IN_PAD;
    PadName* name = slot == NOT_IN_PAD ? nullptr : compiling_pad_name(slot);
    return name && !name->is_our() ? slot : 0;
}

static OP* new_lexical_op(PadOffset slot) {
    OP* op = Vesk_newOP(OP_PADSV, 0);
    op->targ = slot;
    return op;
}

OP* S_new_defsv_op() {
    PadOffset slot = lexical_topic_slot();
    return slot ? new_lexical_op(slot) : Vesk_newSVREF(new_glob_op(VK_defgv));
}

// ---- Attributes

static constexpr std::string_view ATTRIBUTES_MODULE = "attributes";

static OP* S_copy_attribute_list(OP* attributes) {
    if (attributes->is(OP_CONST)) return Vesk_newSVOP(OP_CONST, attributes->flags, retain(value_of(attributes)));
    OP* copies = nullptr;
    for (OP* word : attributes->kids()) {
        if (word->is(OP_CONST)) copies = Vesk_op_append_elem(OP_LIST, copies, S_copy_attribute_list(word));
    }
    return copies;
}

static SV* package_name_of(HV* stash) { return stash ? Vesk_newSVhek(stash->name()) : retain(&VK_sv_no); }

static OP* new_import_list(SV* package, OP* reference, OP* words) {
    return Vesk_op_prepend_elem(OP_LIST, new_constant_op(package), Vesk_op_prepend_elem(OP_LIST, reference, words));
}

static void import_attributes(SV* package, SV* target, OP* words) {
    OP* imports = new_import_list(package, new_constant_op(Vesk_newRV(target)), words);
    Vesk_load_module(LOAD_MODULE_IMPORT_OPS, new_string(ATTRIBUTES_MODULE), nullptr, imports);
}

// The attributes of a lexical are applied each time its declaration runs, so for_my only loads the module.
void S_apply_sub_attributes(HV* stash, SV* target, OP* attributes, bool for_my) {
    enter_scope();
    if (!for_my) {
        import_attributes(package_name_of(stash), target, S_copy_attribute_list(attributes));
    } else if (or_undef(VK_incgv->ensure_hv()->fetch("attributes.vm")) == &VK_sv_undef) {
        Vesk_load_module(LOAD_MODULE_NO_IMPORT, new_string(ATTRIBUTES_MODULE), nullptr);
    }
    leave_scope();
}

static OP* S_apply_my_attributes(HV* stash, OP* variable, OP* attributes) {
    S_apply_sub_attributes(stash, nullptr, attributes, true);
    OP* reference = Vesk_newUNOP(OP_REFGEN, 0, as_lvalue(new_lexical_op(variable->targ), OP_REFGEN));
    OP* imports = new_import_list(package_name_of(stash), reference, S_copy_attribute_list(attributes));
    return new_method_call(OpFlag::VOID, new_constant_op(new_string(ATTRIBUTES_MODULE)), "import", imports);
}

void Vesk_apply_attrs_string(const char* package, CV* cv, const char* attributes, STRLEN length) {
    const char* end = attributes + (length ? length : strlen(attributes));
    auto is_gap = [](char c) { return is_space(c); };
    OP* words = nullptr;
    for (const char* word = attributes; (word = std::find_if_not(word, end, is_gap)) < end;) {
        const char* word_end = std::find_if(word, end, is_gap);
        words = Vesk_op_append_elem(OP_LIST, words, new_constant_op(new_string({word, word_end})));
        word = word_end;
    }
    import_attributes(new_string(package), cv, words);
}

// ---- Declaration lists

namespace {

struct Declaration {
    OP* attributes;
    const char* word = declarator_word();
    bool is_state = VK_parser->declarator == KEY_state;
    OP* imports = nullptr;  // the calls that apply the attributes, as a list

    void S_my_declare_kid(OP* op);
    void declare_global(OP* op);
    void declare_lexical(OP* op);
    void refuse(OP* op) { Vesk_yyerror(Vesk_form("Can't declare %s in \"%s\"", Vesk_op_description(op), word)); }
};

}  // namespace

void Declaration::declare_global(OP* op) {
    op->private_bits |= OpPrivate::OUR_INTRO;
    GV* gv = named_glob(op);
    if (!gv) return refuse(op);
    if (!attributes) return;

    SV* variable = op->is(OP_RV2AV) ? gv->ensure_av() : op->is(OP_RV2HV) ? gv->ensure_hv() : gv->ensure_sv();
    end_declaration();
    S_apply_sub_attributes(gv->stash(), variable, attributes, false);
}

void Declaration::declare_lexical(OP* op) {
    if (attributes && !op->is(OP_PUSHMARK)) {
        HV* stash = Vesk_pad_compname_type(op->targ);
        end_declaration();
        if (!imports) imports = Vesk_newLISTOP(OP_LIST, 0, nullptr, nullptr);
        append_kid(imports, S_apply_my_attributes(stash ? stash : VK_curstash, op, attributes));
    }
    op->flags |= OpFlag::MOD;
    op->private_bits |= OpPrivate::INTRO | (is_state ? OpPrivate::PAD_STATE : 0);
}

void Declaration::S_my_declare_kid(OP* op) {
    if (!op || parser_has_errors() || op->is(OP_UNDEF)) return;
    check_stack_room();
    if (op->is(OP_LIST)) {
        for (OP* kid : op->kids()) S_my_declare_kid(kid);
    } else if (is_any(op, OP_RV2SV, OP_RV2AV, OP_RV2HV)) {
        declare_global(op);
    } else if (is_any(op, OP_PADSV, OP_PADAV, OP_PADHV, OP_PUSHMARK)) {
        declare_lexical(op);
    } else {
        refuse(op);
    }
}

// The calls are in void context, so the list has the variables' value.
static OP* with_imports(OP* variables, OP* imports) {
    if (variables->is(OP_PADSV) && !variables->has(OpFlag::PARENS)) {
        append_kid(imports, variables);
        imports->private_bits |= OpPrivate::INTRO;
        return Vesk_scalar(imports);
    }
    if (!variables->is(OP_LIST)) variables = Vesk_newLISTOP(OP_LIST, 0, variables, nullptr);
    OP* mark = first_of(imports);
    first_of(imports) = std::exchange(mark->sibling, nullptr);
    Vesk_op_free(mark);
    return Vesk_op_append_list(OP_LIST, variables, imports);
}

OP* Vesk_my_attrs(OP* variables, OP* attributes) {
    if (attributes) free_op_at_scope_end(attributes);
    Declaration declaration{attributes};
    declaration.S_my_declare_kid(variables);
    end_declaration();
    return declaration.imports ? with_imports(variables, declaration.imports) : variables;
}

// Whether the text after "my $a," goes on like "$b, @c =" or "$b;".
static bool continues_with_variables(const char* text) {
    constexpr char GAP[] = ", \t\n";
    auto is_name_char = [](char c) { return is_word(c) || !is_ascii(c); };
    bool seen = false;
    for (text += strspn(text, GAP); *text && strchr("@$%*", *text) && is_name_char(text[1]); seen = true) {
        for (++text; is_name_char(*text);) ++text;
        text += strspn(text, GAP);
    }
    return seen && (*text == ';' || *text == '=');
}

OP* Vesk_localize(OP* variables, I32 is_lexical) {
    const char* rest = VK_parser->read_point;
    if (!variables->has(OpFlag::PARENS) && rest > VK_parser->token_start && rest[-1] == ',' &&
        Vesk_ckwarn(WARN_PARENTHESIS) && continues_with_variables(rest)) {
        Vesk_warner(WARN_PARENTHESIS, "Parentheses missing around \"%s\" list",
                    is_lexical ? declarator_word() : "local");
    }
    if (is_lexical) return Vesk_my_attrs(variables, nullptr);

    as_lvalue(variables, OP_NULL);
    end_declaration();
    return variables;
}
