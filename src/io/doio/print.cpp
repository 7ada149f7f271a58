// Printing: print, say and printf, and the choice of the default output handle.
#include "io/op_support.h"
#include "io/veskio/internal.h"

GV* VK_ofsgv;
SV* VK_ors_sv;

// The warnings run script code, so what they are about is copied first.
static std::string_view bytes_of_characters(std::string_view text, VeskIO* f) {
    if (is_utf8_stream(f)) {
        constexpr U32 categories = warn_categories(WARN_UTF8, WARN_NONCHAR, WARN_NON_UNICODE, WARN_SURROGATE);
        if (is_all_ascii(text) || !Vesk_ckwarn(categories)) return text;
        text = mortal_string(text)->pv_view();
        Vesk_check_utf8_print(as_bytes(text.data()), text.size());
        return text;
    }
    if (in_bytes()) return text;
    if (auto bytes = decoded_to_bytes(text)) return *bytes;
    text = mortal_string(text)->pv_view();
    Vesk_ck_warner_d(WARN_UTF8, "Wide character in %s", VK_op ? Vesk_op_description(VK_op) : "print");
    return text;
}

// An earlier failure on the stream fails this write too.
static bool write_bytes(VeskIO* f, std::string_view bytes) {
    return write_fully(f, bytes.data(), bytes.size()) && !Vesk_VeskIO_error(f);
}

[[gnu::noinline]] static bool write_copy(VeskIO* f, std::string_view bytes) {
    char copy[1024];
    if (bytes.size() > sizeof copy) return write_bytes(f, mortal_string(bytes)->pv_view());
    return write_bytes(f, {copy, bytes.copy(copy, sizeof copy)});
}

bool Vesk_do_print(SV* sv, VeskIO* f) {
    if (!sv) return true;
    if (sv->type() == SvType::IV && sv->has(SvFlag::IOK)) {
        DecimalBuffer digits;
        return write_bytes(f, integer_to_decimal(digits, sv->iv(), sv->has(SvFlag::IsUV)));
    }
    std::string_view text = sv->text();
    if (sv->is_utf8()) {
        text = bytes_of_characters(text, f);
    } else if (is_utf8_stream(f)) {
        text = encoded_as_utf8(text);
    }
    return may_run_signal_handlers() && !sv->is_readonly() ? write_copy(f, text) : write_bytes(f, text);
}

static bool print_values(std::span<SV*> values, VeskIO* f) {
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) {
            SV* separator = VK_ofsgv->sv();
            if (separator && separator->has(SvFlag::GMG | SvFlag::OK) && !Vesk_do_print(separator, f)) return false;
        }
        if (!Vesk_do_print(values[i], f)) return false;
    }
    if (VK_op->is(OP_SAY)) return write_bytes(f, "\n");
    return !VK_ors_sv || !VK_ors_sv->is_defined() || Vesk_do_print(VK_ors_sv, f);
}

static bool print_formatted(std::span<SV*> values, VeskIO* f) {
    SV* text = mortal_string("");
    if (!values.empty()) Vesk_do_sprintf(text, values.size(), values.data());
    return Vesk_do_print(text, f);
}

[[gnu::cold]] static OP* print_to_tied(const char* method, Stack& stack, I32 mark, IO* io) {
    if (!VK_op->has(OpFlag::STACKED)) {
        // The values move up to make room for the handle.
        stack.push(nullptr);
        std::span<SV*> operands = stack.above(mark);
        std::rotate(operands.begin(), operands.end() - 1, operands.end());
    }
    return call_tied_with_operands(method, stack, mark, io, VK_op->is(OP_SAY) ? U32{TIED_SAY} : 0);
}

template <bool print(std::span<SV*>, VeskIO*)>
static OP* run_printing_op(const char* tied_method) {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> values = stack.above(mark);
    GV* gv = VK_defoutgv;
    if (VK_op->has(OpFlag::STACKED)) {
        gv = as_handle(values.front());
        values = values.subspan(1);
    }

    IO* io = io_of(gv);
    IO* maybe_tied = io || !gv || !gv->is_glob() || !gv->gp() ? io : io_of(gv->effective());
    if (tie_of(maybe_tied)) return print_to_tied(tied_method, stack, mark, maybe_tied);
    if (!io || !io->ofp()) [[unlikely]] {
        report_not_writable(gv);
        return stack.finish_list(mark, &VK_sv_undef);
    }

    // Printing may run script code that frees the handle; its stream then merely fails.
    VeskIO* f = io->ofp();
    bool flushes = io->has_io_flag(IoFlag::AUTOFLUSH);
    bool printed = print(values, f) && (!flushes || Vesk_VeskIO_flush(f) != -1);
    return stack.finish_list(mark, yes_or_undef(printed));
}

OP* Vesk_pp_print() { return run_printing_op<print_values>("PRINT"); }
OP* Vesk_pp_prtf() { return run_printing_op<print_formatted>("PRINTF"); }

// ---- The default output

void Vesk_setdefout(GV* gv) { replace_and_release(VK_defoutgv, retain(gv)); }

static bool is_found_by_name(GV* gv) {
    HV* stash = gv->stash();
    return stash && stash->effective_name() && stash->fetch(gv->name()->text(), gv->name()->is_utf8()) == gv;
}

static SV* default_output_value() {
    if (!VK_defoutgv || !VK_defoutgv->is_glob()) return &VK_sv_undef;
    GV* gv = VK_defoutgv->effective();
    if (!is_found_by_name(gv)) return mortal(Vesk_newRV(gv));
    Vesk_gv_efullname4(VK_op->target(), gv, nullptr, true);
    return with_set_magic(VK_op->target());
}

OP* Vesk_pp_select() {
    Stack stack;
    GV* chosen = as_handle(pop_optional(stack));
    OP* next = stack.finish_push(default_output_value());
    if (chosen) {
        ensure_io(chosen);
        Vesk_setdefout(chosen);
    }
    return next;
}
