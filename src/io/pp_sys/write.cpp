// write: runs a handle's format, and breaks what it produced into pages.
//
// When the body does not fit, its leavewrite runs the top-of-page format with itself as the return op. That format
// fills the other accumulator and prints it, and the body's leavewrite starts over.
#include "io/format_link.h"
#include "io/op_support.h"

SV* VK_bodytarget;
SV* VK_toptarget;
SV* VK_formtarget;
SV* VK_formfeed;

static I32& lines_in(SV* accumulator) { return accumulator->as<CV>()->fields().LINES; }
static CV* format_of(const GV* gv) { return gv && gv->is_glob() && gv->gp() ? gv->form() : nullptr; }

[[noreturn]] static void die_undefined(GV* gv, const char* with_name, const char* without_name) {
    SV* name = mortal_string("");
    if (gv->is_glob()) Vesk_gv_efullname4(name, gv, nullptr, false);
    Vesk_die(name->has(SvFlag::POK) && name->cur() ? with_name : without_name, name);
}

static OP* S_push_format_context(CV* format, GV* gv, OP* retop) {
    Gimme gimme = VK_op->gimme();
    if (format->has_sub_flag(CvFlag::CLONE)) format = mortal(Vesk_cv_clone(format));
    enter_scope_with_temporaries();
    release_at_scope_end(retain(format));
    release_at_scope_end(retain(gv));
    Vesk_push_format_frame(format, gv, gimme, retop);
    save_comppad(VK_comppad);
    set_current_pad(pad_at(format->padlist(), 1));
    Vesk_setdefout(gv);
    return format->start();
}

OP* Vesk_pp_enterwrite() {
    Stack stack;
    GV* gv = as_handle(pop_optional(stack));
    if (!gv) gv = VK_defoutgv;
    IO* io = io_of(gv);
    if (!io) return stack.finish_push(&VK_sv_no);
    stack.store();

    GV* format_gv = io->fields().FMT_GV ? io->fields().FMT_GV : gv;
    CV* format = format_of(format_gv);
    if (!format) die_undefined(format_gv, "Undefined format \"%-p\" called", "Not a format reference");
    io->clear_io_flags(IoFlag::PAGE_TOP);
    return S_push_format_context(format, gv, VK_op->next);
}

// ---- Pages

static GV* find_format(std::string_view name, bool is_utf8) {
    GV* gv = find_glob(name, is_utf8 ? LOOKUP_UTF8 : LOOKUP_EXISTING, SvType::PVFM);
    return format_of(gv) ? gv : nullptr;
}

static bool find_top_format(GV* gv, IO* io) {
    IO::Body& page = io->fields();
    bool is_utf8 = gv->name()->is_utf8();
    if (!page.TOP_NAME) {
        if (!page.FMT_NAME) page.FMT_NAME = Vesk_savepv(gv->name()->bytes());
        SV* own = mortal(Vesk_newSVpvf("%2p_TOP", gv->name()));
        is_utf8 = own->is_utf8();
        page.TOP_NAME =
            Vesk_savepv(find_format(own->pv_view(), is_utf8) || !find_format("top", false) ? own->pv() : "top");
    }
    link_format(io, page.TOP_GV, find_format(page.TOP_NAME, is_utf8));
    return page.TOP_GV;
}

// A body that is longer than a whole page fills this one. False when it has not that many line ends.
static bool print_first_lines(VeskIO* f, IV count) {
    SV* body = VK_formtarget;
    std::string_view text = body->text();
    size_t length = 0;
    for (IV line = 0; line < count; line++) {
        length = text.find('\n', length) + 1;
        if (length == 0) return false;
    }
    SV* first = mortal_string(text.substr(0, length), body->is_utf8());
    memmove(body->pv(), body->pv() + length, text.size() - length);
    body->set_length(text.size() - length);
    lines_in(body) -= count;
    Vesk_do_print(first, f);
    return true;
}

// The first op of the top-of-page format, or null when the body is to be printed as it is.
static OP* start_new_page(GV* gv, IO* io) {
    IO::Body& page = io->fields();
    if (!page.TOP_GV && !find_top_format(gv, io)) {
        page.LINES_LEFT = page.PAGE_LEN;
        return nullptr;
    }
    if (io->has_io_flag(IoFlag::PAGE_TOP) && (page.LINES_LEFT <= 0 || !print_first_lines(page.OFP, page.LINES_LEFT))) {
        return nullptr;
    }
    if (page.LINES_LEFT >= 0 && page.PAGE > 0) Vesk_do_print(VK_formfeed ? VK_formfeed : mortal_string("\f"), page.OFP);
    page.LINES_LEFT = page.PAGE_LEN;
    page.PAGE++;
    io->set_io_flags(IoFlag::PAGE_TOP);

    if (!page.TOP_GV) Vesk_die("bad top format reference");
    CV* top = format_of(page.TOP_GV);
    if (!top) die_undefined(page.TOP_GV, "Undefined top format \"%-p\" called", "Undefined top format called");
    OP* start = S_push_format_context(top, gv, VK_op);
    set_for_scope(VK_formtarget, VK_toptarget);
    return start;
}

static bool print_accumulator(GV* gv, IO* io) {
    if (!io || !io->ofp()) {
        report_not_writable(gv);
        return false;
    }
    SV* text = VK_formtarget;
    io->fields().LINES_LEFT -= lines_in(text);
    if (io->fields().LINES_LEFT < 0) Vesk_ck_warner(WARN_IO, "page overflow");
    if (text->is_defined() && !Vesk_do_print(text, io->ofp())) return false;

    lines_in(text) = 0;
    if (text->has(SvFlag::pPOK)) text->set_length(0);
    return !io->has_io_flag(IoFlag::AUTOFLUSH) || (io->ofp() && Vesk_VeskIO_flush(io->ofp()) != -1);
}

OP* Vesk_pp_leavewrite() {
    GV* gv = top_frame().format.gv;
    IO* io = release_at_scope_end(retain(io_of(gv)));
    if (io && io->ofp() && io->fields().LINES_LEFT < lines_in(VK_bodytarget) && VK_formtarget != VK_toptarget) {
        if (OP* top = start_new_page(gv, io)) return top;
    }

    CONTEXT frame = pop_frame();
    VK_curpm = frame.old_pm;
    Vesk_release_format_frame(&frame);
    bool printed = print_accumulator(gv, io);

    Stack stack;
    stack.cut_to(frame.old_sp);
    stack.push(boolean_sv(printed));
    stack.store();
    leave_scope();
    return frame.format.retop;
}
