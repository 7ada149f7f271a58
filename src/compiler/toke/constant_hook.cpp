// Handing a literal to the handler that the program has put in %^H: overloaded constants, and the names of \N{...}.
#include "compiler/toke/lexer.h"

static HV* hints_hash() { return VK_hints & Hint::LOCALIZE_HINTS_HASH && VK_hintgv ? VK_hintgv->hv() : nullptr; }

static SV* find_handler(const char* key) {
    SV* handler = hints_hash() ? hints_hash()->fetch(key) : nullptr;
    return handler && handler->is_defined() ? handler : nullptr;
}

static SV* load_charnames_handler() {
    Vesk_load_module(0, new_string("_charnames"), nullptr, new_string(":full"), new_string(":short"), nullptr);
    return find_handler("charnames");
}

static void report_handler_fault(SV* type, const char* before, const char* key, const char* after) {
    Vesk_yyerror(Vesk_form("Constant(%s): %s%s%s", type ? type->pv() : "undef", before, key, after));
}

// Returns a new reference to the result. Outside an eval a die becomes a syntax error, and the value is kept.
static SV* call_handler(SV* handler, SV* text, SV* value, SV* type) {
    Vesk_push_stackinfo(StackinfoType::overload);
    enter_scope_with_temporaries();
    Stack stack;
    stack.mark();
    if (text) stack.push(text);
    stack.push(value);
    if (text) stack.push(or_undef(type));
    stack.store();
    Vesk_call_sv(handler, CALL_SCALAR | (VK_in_eval ? 0u : CALL_EVAL));

    SV* result = pop_value();
    if (!VK_in_eval && Vesk_errsv()->truth()) {
        Vesk_sv_catpv(Vesk_errsv(), "Propagated");
        Vesk_yyerror(Vesk_errsv()->c_str());
        result = value;
    }
    retain(result);
    leave_scope_with_temporaries();
    Vesk_pop_stackinfo();
    return result;
}

static SV* replacement_for(SV* text, const char* key, SV* value, SV* type) {
    bool is_name = !strcmp(key, "charnames");
    if (is_name && parser_has_errors()) return &VK_sv_undef;

    SV* handler = find_handler(key);
    if (!handler && is_name) handler = load_charnames_handler();
    if (!handler) {
        if (hints_hash()) {
            report_handler_fault(type, "$^H{", key, "} is not defined");
        } else {
            Vesk_yyerror(Vesk_form("Constant(%s) unknown", type ? type->pv() : "undef"));
        }
        return retain(value);
    }

    SV* result = call_handler(handler, text, value, type);
    if (!result->is_defined()) report_handler_fault(type, "Call to &{$^H{", key, "}} did not return a defined value");
    return result;
}

// Takes over the reference to the value, and gives one to its replacement. The value is not made mortal, as a handler
// could then steal its buffer, or return it still marked as a temporary.
SV* S_constant_hook(std::string_view text, const char* key, SV* value, SV* text_value, std::string_view type) {
    push_temporary(value);
    if (!text_value && text.data()) text_value = mortal_string(text);
    return replacement_for(text_value, key, value, type.data() ? mortal_string(type) : nullptr);
}
