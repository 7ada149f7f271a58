// The native subs that need no module: UNIVERSAL, utf8, Internals, the layer query and re, and the table of them all.
#include "runtime/internal.h"

// Implements native subs callable from scripts and registers them at startup. A sub wraps its call
// in a NativeCall, which hands out the arguments and takes back the result; subs that return
// several values push them on the Stack from call.results() and finish with store(). Subs that
// give NativeCall their limits leave the argument count to it, while the others count for
// themselves. BUILTIN_SUBS ties script names to functions, and Vesk_boot_core_UNIVERSAL installs
// that table.
static constexpr char BUILTIN_FILE[] = "universal";

// Names the sub as fully as it can: by address without a glob, by bare name without a named
// package, otherwise in full, as in Usage: Internals::SvREADONLY(SCALAR[, ON]). The order matters,
// since a later line relies on pointers an earlier one has tested.
void Vesk_croak_xs_usage(const CV* cv, const char* parameters) {
    const GV* gv = cv->gv();
    if (!gv) Vesk_croak("Usage: CODE(0x%lx)(%s)", reinterpret_cast<UV>(cv), parameters);
    if (!gv->stash() || !gv->stash()->name()) Vesk_croak("Usage: %2p(%s)", gv->name(), parameters);
    Vesk_croak("Usage: %2p::%2p(%s)", gv->stash()->name(), gv->name(), parameters);
}

// ---- UNIVERSAL

static void XS_UNIVERSAL_isa(CV* cv) {
    NativeCall call(cv, 2, 2, "reference, kind");
    if (!has_content(call[0])) return call.give_undef();
    std::string_view kind = call[1]->text();
    call.give_boolean(is_derived_from(call[0], kind, utf8_flag(call[1]->is_utf8())));
}

// An invocant without a class and a method that is not found both end in undef; otherwise the
// answer is a new reference to the code itself.
static void XS_UNIVERSAL_can(CV* cv) {
    NativeCall call(cv, 2, 2, "object-ref, method");
    HV* stash = has_content(call[0]) ? class_of(call[0]) : nullptr;
    GV* gv = stash ? as_glob(Vesk_gv_fetchmethod_sv_flags(stash, call[1], 0)) : nullptr;
    call.give(gv ? mortal(Vesk_newRV(gv->cv())) : &VK_sv_undef);
}

static void XS_UNIVERSAL_DOES(CV*) {
    // Counted by hand because the usage text shows a method call, not the usual
    // Package::name(parameters) form.
    NativeCall call;
    if (call.count() != 2) Vesk_croak("Usage: invocant->DOES(kind)");
    call.give_boolean(Vesk_sv_does_sv(call[0], call[1], 0));
}

// $VERSION as a mortal version object, or null.
static SV* package_version(HV* stash) {
    GV* gv = stash && stash->exists("VERSION") ? as_glob(stash->fetch("VERSION")) : nullptr;
    if (!gv || !gv->sv()) return nullptr;
    // Works on a copy, so that turning it into a version object leaves the package's own $VERSION
    // as it was.
    SV* version = mortal(Vesk_newSVsv(gv->sv()));
    if (!version->is_defined()) return nullptr;
    return is_version_object(version) ? version : Vesk_upg_version(version, false);
}

// Returns quietly if the package is new enough and croaks otherwise. The checks run from the
// missing package to the missing version, as each message needs what the check before it has
// established.
static void require_version(SV* invocant, HV* stash, SV* version, SV* required) {
    if (!stash) Vesk_croak("%-p defines neither package nor VERSION--version check failed", invocant);
    if (!version) Vesk_croak("%2p does not define $%2p::VERSION--version check failed", stash->name(), stash->name());
    if (!is_version_object(required)) required = mortal(Vesk_new_version(required));
    // Equal versions pass too: required 1.2 against a present 1.2 compares as 0, and against 1.3
    // as negative.
    if (Vesk_vcmp(required, version) <= 0) return;

    // The required version picks the form for both numbers, so the message compares like with
    // like.
    SV* (*form)(SV*) = verified_version(required)->exists("qv") ? Vesk_vnormal : Vesk_vstringify;
    Vesk_croak("%2p version %-p required--this is only version %-p", stash->name(), mortal(form(required)),
               mortal(form(version)));
}

static void XS_UNIVERSAL_VERSION(CV* cv) {
    NativeCall call(cv, 1, NativeCall::ANY_NUMBER, "invocant, ...");
    SV* invocant = call[0];
    invocant->get_magic();
    if (invocant->is_reference() && !invocant->is_object_reference())
        Vesk_croak("Cannot find version of an unblessed reference");
    HV* stash = class_of(invocant);
    // The package is still needed for its name in the messages of require_version.
    if (stash) keep_alive(stash);

    SV* version = package_version(stash);
    // With an invocant alone the sub just reports the version; a second argument, even an
    // undefined one, makes it a demand.
    if (call.count() > 1) require_version(invocant, stash, version, call[1]);
    call.give(version ? mortal(Vesk_vstringify(version)) : &VK_sv_undef);
}

// ---- utf8

static NativeCall call_with_scalar(const CV* cv) { return {cv, 1, 1, "sv"}; }

static void XS_utf8_is_utf8(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    // Magic runs first, so the flag read next belongs to the current value of a tied scalar.
    call[0]->get_magic();
    call.give_boolean(call[0]->is_utf8());
}

static void XS_utf8_valid(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    std::string_view text = call[0]->text();
    // Text without the utf8 flag is valid whatever its bytes, so the bytes are examined just for
    // flagged, non-empty text.
    call.give_boolean(!call[0]->is_utf8() || text.empty() || Vesk_is_utf8_string(as_bytes(text.data()), text.size()));
}

static void XS_utf8_encode(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    Vesk_sv_utf8_encode(call[0]);
    call.give_nothing();
}

static void XS_utf8_decode(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    // Decoding changes the argument in place, so it must hold a string of its own before that.
    call[0]->force_string();
    call.give_boolean(Vesk_sv_utf8_decode(call[0]));
}

static void XS_utf8_upgrade(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    call.give_integer(Vesk_sv_utf8_upgrade_flags_grow(call[0], CONV_GET_MAGIC, 0));
}

static void XS_utf8_downgrade(CV* cv) {
    NativeCall call(cv, 1, 2, "sv, failok=0");
    bool may_fail = call.count() > 1 && call[1]->integer() != 0;
    call.give_boolean(Vesk_sv_utf8_downgrade(call[0], may_fail));
}

// The native character set is Unicode.
static void give_same_code_point(const CV* cv) {
    NativeCall call = call_with_scalar(cv);
    call.give(mortal_unsigned(call[0]->unsigned_integer()));
}

static void XS_utf8_native_to_unicode(CV* cv) { give_same_code_point(cv); }
static void XS_utf8_unicode_to_native(CV* cv) { give_same_code_point(cv); }

// ---- Internals

static SV* referent_argument(const NativeCall& call, const CV* cv, const char* parameters) {
    if (!call.count() || !call[0]->is_reference()) Vesk_croak_xs_usage(cv, parameters);
    return call[0]->rv();
}

// The type is tested first, as the shared-key question is put just to scalar types, those up to
// PVLV.
static bool borrows_key(const SV* sv) { return sv->type() <= SvType::PVLV && sv->is_shared_key(); }

static void XS_Internals_SvREADONLY(CV* cv) {
    NativeCall call;
    SV* sv = referent_argument(call, cv, "SCALAR[, ON]");
    // A scalar that borrows its string from a shared key is reported as writable, even if its
    // read-only flag is set.
    if (call.count() == 1) return call.give_boolean(sv->is_readonly() && !borrows_key(sv));
    if (call.count() > 2) return call.give_undef();

    keep_alive(sv);
    bool on = call[1]->truth();
    // The borrowed string is replaced by the scalar's own first; after that the next line may set
    // the flag. When switching off, a borrowing scalar is left alone, as are the immortal ones,
    // yet the answer is still the requested state.
    if (on && borrows_key(sv)) Vesk_sv_force_normal_flags(sv, CONV_NONE);
    if (!borrows_key(sv) && !sv->is_immortal()) sv->set_flags_if(SvFlag::READONLY, on);
    call.give_boolean(on);
}

// The reference that was passed does not count.
static void XS_Internals_SvREFCNT(CV* cv) {
    NativeCall call;
    SV* sv = referent_argument(call, cv, "SCALAR[, REFCOUNT]");
    if (call.count() > 2) return call.give_undef();
    // Asking for 3 stores 4, and the line below reports 3 again. The count is overwritten
    // outright, with no retain or release.
    if (call.count() == 2) sv->REFCNT = call[1]->unsigned_integer() + 1;
    call.give(mortal_unsigned(sv->REFCNT - 1));
}

// Null covers a wrong count, a plain value and a reference to something else, so that callers can
// croak with their own usage text.
static HV* sole_hash_argument(const NativeCall& call) {
    return call.count() == 1 && call[0]->is_reference_to(SvType::PVHV) ? call[0]->rv()->as<HV>() : nullptr;
}

static void XS_Internals_hv_clear_placehold(CV* cv) {
    NativeCall call;
    HV* hv = sole_hash_argument(call);
    if (!hv) Vesk_croak_xs_usage(cv, "hv");
    Vesk_hv_clear_placeholders(hv);
    call.give_nothing();
}

static void XS_Internals_hash_seed(CV*) { NativeCall().give(mortal_unsigned(VK_hash_seed)); }
static void XS_Internals_rehash_seed(CV*) { NativeCall().give(mortal_unsigned(VK_rehash_seed)); }

static void XS_Internals_HvREHASH(CV*) {
    NativeCall call;
    HV* hv = sole_hash_argument(call);
    if (!hv) Vesk_croak("Internals::HvREHASH $hashref");
    call.give_boolean(hv->has(HvFlag::REHASH));
}

// ---- The layers of a handle

namespace {

// The defaults apply when no options are given: the input side, in the short form.
struct LayerQuery {
    bool of_input = true;
    bool details = false;
};

}  // namespace

// Options are pairs after the handle, and a later pair overrides an earlier one. Reading i + 1
// relies on the caller having rejected an even argument count.
static LayerQuery read_layer_options(const NativeCall& call) {
    LayerQuery query;
    for (I32 i = 1; i < call.count(); i += 2) {
        bool value = call[i + 1]->truth();
        std::string_view key = call[i]->text();
        if (key == "input" || key == "output") {
            // Turning one side off selects the other: input => 0 compares false with true and
            // gives output, while output => 0 compares false with false and gives input.
            query.of_input = value == (key == "input");
        } else if (key == "details") {
            query.details = value;
        } else {
            Vesk_croak("get_layers: unknown argument '%s'", key.data());
        }
    }
    return query;
}

// Accepts a glob, a name to look up or a reference to either.
static IO* handle_argument(SV* sv) {
    sv->get_magic();
    if (sv->is_glob()) return io_of(sv);
    // Magic has run above; the flag keeps the lookup from running it again, which would fetch a
    // tied value twice.
    if (!sv->is_reference()) return io_of(Vesk_gv_fetchsv(sv, LOOKUP_NO_GET_MAGIC, SvType::PVIO));
    // Types above PVLV, such as arrays, hashes and code, cannot stand for a handle here.
    if (sv->rv()->type() > SvType::PVLV) return nullptr;
    SV* referent = keep_alive(sv->rv());
    referent->get_magic();
    return io_of(referent);
}

// Copies the value, so the result does not depend on the layer array staying alive; a missing
// element or one of another form gives null.
static SV* copy_if(SV* sv, U32 form) { return sv && sv->has(form) ? mortal(Vesk_newSVsv(sv)) : nullptr; }

// Takes one triple of name, argument and flags starting at first. With details it pushes exactly
// three values, undef for a missing one. Otherwise a layer named encoding with argument latin1
// becomes encoding(latin1), followed by a separate utf8 if that flag is set.
static void push_layer(Stack& stack, AV* layers, I32 first, bool details) {
    SV* name = copy_if(layers->fetch(first), SvFlag::POK);
    SV* argument = copy_if(layers->fetch(first + 1), SvFlag::POK);
    SV* flags = copy_if(layers->fetch(first + 2), SvFlag::IOK);
    if (details) {
        for (SV* detail : {name, argument, flags}) stack.push(or_undef(detail));
        return;
    }
    stack.push(name && argument ? mortal(Vesk_newSVpvf("%-p(%-p)", name, argument)) : or_undef(name));
    if (flags && flags->uv() & F_UTF8) stack.push(mortal_string("utf8"));
}

static void XS_VeskIO_get_layers(CV* cv) {
    constexpr I32 VALUES_PER_LAYER = 3;
    NativeCall call;
    // A handle plus whole pairs makes an odd count; an even one means no handle or an option
    // without a value.
    if (call.count() % 2 == 0) Vesk_croak_xs_usage(cv, "filehandle[,args]");
    LayerQuery query = read_layer_options(call);
    IO* io = handle_argument(call[0]);
    if (!io) return call.give_nothing();

    AV* layers = mortal(VeskIO_get_layers(query.of_input ? io->ifp() : io->ofp()));
    Stack stack = call.results();
    // Walks the triples from the last to the first: nine values give 6, 3 and 0. An empty array
    // starts at -3 and pushes nothing.
    for (I32 first = layers->size() - VALUES_PER_LAYER; first >= 0; first -= VALUES_PER_LAYER) {
        push_layer(stack, layers, first, query.details);
    }
    stack.store();
}

// ---- re

static void XS_re_is_regexp(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    call.give_boolean(Vesk_get_re_arg(call[0]));
}

// All the groups of a name, as in %-, or the first that matched, as in %+.
static U32 capture_view(SV* all) { return all && all->truth() ? NamedBuff::ALL : NamedBuff::ONE; }

// Puts the question to the engine that compiled the last matched pattern. No current match and no
// answer both become undef.
static SV* ask_named_buffers(SV* name, U32 flags) {
    REGEXP* rx = current_match();
    return or_undef(rx ? mortal(rx->engine().named_buff(rx, name, nullptr, flags)) : nullptr);
}

static void XS_re_regnames_count(CV* cv) {
    NativeCall call(cv, 0, 0, "");
    call.give(ask_named_buffers(nullptr, NamedBuff::REGNAMES_COUNT));
}

static void XS_re_regname(CV* cv) {
    NativeCall call(cv, 1, 2, "name[, all ]");
    // An omitted second argument reaches capture_view as null and selects the first group that
    // matched.
    call.give(ask_named_buffers(call[0], NamedBuff::REGNAME | NamedBuff::FETCH | capture_view(call.optional(1))));
}

static void XS_re_regnames(CV* cv) {
    NativeCall call(cv, 0, 1, "[all]");
    SV* answer = ask_named_buffers(nullptr, NamedBuff::REGNAMES | capture_view(call.optional(0)));
    // No match, or an engine answer that is not a list, gives a single undef rather than an empty
    // list.
    if (!answer->is_reference_to(SvType::PVAV)) return call.give_undef();

    AV* names = answer->rv()->as<AV>();
    Stack stack = call.results();
    for (I32 i = 0; i < names->size(); i++) {
        SV* name = names->fetch(i);
        if (!name) Vesk_croak("NULL array element in re::regnames()");
        // The array keeps its own count on the name; without the extra one, the mortal release
        // would take that away.
        stack.push(mortal(retain(name)));
    }
    stack.store();
}

static SV* modifier_letters(const REGEXP* rx) {
    SV* letters = mortal_string(charset_letters(rx->charset()));
    // Bit n of the flags belongs to letter n, so LETTERS must keep the order of the lowest flag
    // bits. The loop ends at the closing NUL.
    for (int bit = 0; PatternFlag::LETTERS[bit]; bit++) {
        if (rx->has_extflag(1u << bit)) letters->append({&PatternFlag::LETTERS[bit], 1});
    }
    return letters;
}

static void XS_re_regexp_pattern(CV* cv) {
    NativeCall call = call_with_scalar(cv);
    // Without a current op the call counts as not being in list context.
    bool wants_list = VK_op && VK_op->gimme() == GIMME_LIST;
    const REGEXP* rx = Vesk_get_re_arg(call[0]);
    // No pattern gives undef in a list but false elsewhere.
    if (!rx) return call.give(wants_list ? &VK_sv_undef : &VK_sv_no);
    // Outside a list the whole stored form is returned as one string; in a list, the bare pattern
    // and its modifiers come separately.
    if (!wants_list) return call.give(mortal_string(rx->pv_view(), rx->is_utf8()));

    Stack stack = call.results();
    stack.push(mortal_string(rx->pattern_text(), rx->is_utf8()));
    stack.push(modifier_letters(rx));
    stack.store();
}

namespace {

// The third string, where given, is the prototype. Names with an opening bracket, such as
// version::(+, are what operator overloading looks up, and the arithmetic operators all lead to
// XS_version_noop.
constexpr NativeSub BUILTIN_SUBS[] = {
    {"UNIVERSAL::isa", XS_UNIVERSAL_isa},
    {"UNIVERSAL::can", XS_UNIVERSAL_can},
    {"UNIVERSAL::DOES", XS_UNIVERSAL_DOES},
    {"UNIVERSAL::VERSION", XS_UNIVERSAL_VERSION},
    {"version::()", XS_version_noop},
    {"version::new", XS_version_new},
    {"version::parse", XS_version_new},
    {"version::(\"\"", XS_version_stringify},
    {"version::stringify", XS_version_stringify},
    {"version::(0+", XS_version_numify},
    {"version::numify", XS_version_numify},
    {"version::normal", XS_version_normal},
    {"version::(cmp", XS_version_vcmp},
    {"version::(<=>", XS_version_vcmp},
    {"version::vcmp", XS_version_vcmp},
    {"version::(bool", XS_version_boolean},
    {"version::boolean", XS_version_boolean},
    {"version::(+", XS_version_noop},
    {"version::(-", XS_version_noop},
    {"version::(*", XS_version_noop},
    {"version::(/", XS_version_noop},
    {"version::(+=", XS_version_noop},
    {"version::(-=", XS_version_noop},
    {"version::(*=", XS_version_noop},
    {"version::(/=", XS_version_noop},
    {"version::(abs", XS_version_noop},
    {"version::(nomethod", XS_version_noop},
    {"version::noop", XS_version_noop},
    {"version::is_alpha", XS_version_is_alpha},
    {"version::qv", XS_version_qv},
    {"version::declare", XS_version_qv},
    {"version::is_qv", XS_version_is_qv},
    {"utf8::is_utf8", XS_utf8_is_utf8},
    {"utf8::valid", XS_utf8_valid},
    {"utf8::encode", XS_utf8_encode},
    {"utf8::decode", XS_utf8_decode},
    {"utf8::upgrade", XS_utf8_upgrade},
    {"utf8::downgrade", XS_utf8_downgrade},
    {"utf8::native_to_unicode", XS_utf8_native_to_unicode},
    {"utf8::unicode_to_native", XS_utf8_unicode_to_native},
    {"Internals::SvREADONLY", XS_Internals_SvREADONLY, "\\[$%@];$"},
    {"Internals::SvREFCNT", XS_Internals_SvREFCNT, "\\[$%@];$"},
    {"Internals::hv_clear_placeholders", XS_Internals_hv_clear_placehold, "\\%"},
    {"VeskIO::get_layers", XS_VeskIO_get_layers, "*;@"},
    {"Internals::hash_seed", XS_Internals_hash_seed, ""},
    {"Internals::rehash_seed", XS_Internals_rehash_seed, ""},
    {"Internals::HvREHASH", XS_Internals_HvREHASH, "\\%"},
    {"re::is_regexp", XS_re_is_regexp, "$"},
    {"re::regname", XS_re_regname, ";$$"},
    {"re::regnames", XS_re_regnames, ";$"},
    {"re::regnames_count", XS_re_regnames_count, ""},
    {"re::regexp_pattern", XS_re_regexp_pattern, "$"},
};
// Adding or removing an entry means changing this number too.
static_assert(std::size(BUILTIN_SUBS) == 52);

}  // namespace

// Compiled patterns are objects; a constant DESTROY is never called, and spares them the search for an AUTOLOAD.
static void define_pattern_destructor() {
    CV* cv = Vesk_newCONSTSUB(find_stash("Regexp", LOOKUP_ADD), "DESTROY", nullptr);
    // With DYNFILE set the sub owns its file name, so that memory is released before the pointer
    // is replaced.
    if (cv->has_sub_flag(CvFlag::DYNFILE)) Vesk_mfree(cv->fields().FILE);
    cv->fields().FILE = const_cast<char*>(BUILTIN_FILE);
    // The name is now a static array; with the flag left on, it would later be freed like
    // allocated memory.
    cv->sub_flags() &= ~CvFlag::DYNFILE;
}

void Vesk_boot_core_UNIVERSAL() {
    define_native_subs(BUILTIN_SUBS, BUILTIN_FILE);
    // The table has just defined overload methods, and a new generation makes overload lookups
    // cached before this stale.
    VK_amagic_generation++;
    define_pattern_destructor();
}
