// The special variables: reading one copies from the interpreter, the process or the last match, and setting copies
// back.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/format_link.h"
#include "runtime/internal.h"
#include "runtime/mg/special_names.h"

// Gives the interpreter's special variables their values when read and applies their side effects
// when assigned. Vesk_magic_get and Vesk_magic_set take the variable's name from its magic, try it
// first as a capture of the last match, then pick a handler by whole word or by single character.
// Vesk_magic_len follows a similar path but can measure a capture without copying it. The handlers
// work on shared state such as errno, VK_compiling, VK_defoutgv and VK_last_in_gv, so a plain
// assignment can change the process or the scope being compiled. User and group ids are the
// exception in timing: while VK_delaymagic is nonzero they are only recorded in the variables
// here.
U16 VK_delaymagic;
// Each of these four holds a meaningful id only while its own DelayMagic bit is set in
// VK_delaymagic; change_id writes both together.
uid_t VK_delaymagic_uid;
uid_t VK_delaymagic_euid;
gid_t VK_delaymagic_gid;
gid_t VK_delaymagic_egid;

// Applied only when $^D is read. DEBUG_WAS_SET lies outside this mask, so the marker that every
// assignment adds does not show up in the value read back.
static constexpr U32 DEBUG_READABLE_BITS = 0x3FEEFFF;
static constexpr U32 DEBUG_WAS_SET = 0x80000000;
static constexpr I32 STATUS_MASK = 0xFFFF;

static std::string_view variable_name(const MAGIC* mg) { return element_key(mg); }

// ---- The last match

// The buffer that a variable stands for by its name alone.
[[gnu::always_inline]] static inline std::optional<I32> named_capture(std::string_view name) {
    // The name must not be empty, which callers check first. A leading zero is excluded, so $0 is
    // not a capture and reaches set_program_name. "7" is converted directly, while "12" goes
    // through strtol, which stops at the first character that is not a digit.
    if (name[0] >= '1' && name[0] <= '9') return name.size() == 1 ? name[0] - '0' : strtol(name.data(), nullptr, 10);
    if (name == "&" || name == SpecialName::MATCH) return Capture::WHOLE;
    if (name == "`" || name == SpecialName::PREMATCH) return Capture::PREMATCH;
    if (name == "'" || name == SpecialName::POSTMATCH) return Capture::POSTMATCH;
    return std::nullopt;
}

// Looks at the first character only, so the name must not be empty.
static bool is_last_group_variable(std::string_view name) { return name[0] == '+' || name[0] == ctl('N'); }

// The group of $+ or $^N; nothing when there is none.
static std::optional<I32> last_group(std::string_view name) {
    REGEXP* rx = current_match();
    // Zero serves as "none" here, since group 0 is the whole match and never a last group. The two
    // fields differ for nested groups: after "ab" matches (a(b)), $+ is group 2, the highest
    // numbered, but $^N is group 1, which closed last.
    U32 group = !rx ? 0 : name[0] == '+' ? rx->fields().LASTPAREN : rx->fields().LASTCLOSEPAREN;
    return group ? std::optional<I32>(group) : std::nullopt;
}

static void fetch_capture(SV* sv, std::optional<I32> group) {
    REGEXP* rx = current_match();
    // A missing match and a missing group both give undef, so a value left from an earlier read
    // does not survive.
    rx&& group ? rx->engine().numbered_buff_fetch(rx, *group, sv) : sv->set_undef();
}

PlainCapture plainly_fetched_by_name(REGEXP* rx, const MAGIC* mg) {
    std::string_view name = variable_name(mg);
    if (name.empty()) return {};
    std::optional<I32> group = named_capture(name);
    // $+ and $^N get the empty result, because their group depends on the match and not on the
    // name alone. The rx is passed through unexamined.
    return group ? PlainCapture{rx, *group} : PlainCapture{};
}

static void store_capture(SV* sv, I32 group) {
    if (REGEXP* rx = current_match()) return rx->engine().numbered_buff_store(rx, group, sv);
    // With no match there is nothing to store into. That is an error for an ordinary assignment,
    // but localising and restoring pass through here too and must not die.
    if (!VK_localizing) Vesk_croak_no_modify();
}

static U32 capture_length(SV* sv, I32 group) {
    REGEXP* rx = current_match();
    if (!rx) {
        if (Vesk_ckwarn(WARN_UNINITIALIZED)) Vesk_report_uninit(sv);
        return 0;
    }
    I32 length = rx->engine().numbered_buff_length(rx, sv, group);
    // Checked while the length is still signed; as a U32 a negative length would look like a huge
    // one.
    if (length < 0) Vesk_croak("panic: magic_len: %ld", length);
    return length;
}

U32 Vesk_magic_len(SV* sv, MAGIC* mg) {
    std::string_view name = variable_name(mg);
    if (name.empty()) return 0;
    if (std::optional<I32> group = named_capture(name)) return capture_length(sv, *group);
    if (is_last_group_variable(name)) return last_group(name) ? capture_length(sv, *last_group(name)) : 0;
    // Other variables have no cheap length, so the value is fetched into sv and its text measured.
    // This overwrites sv, unlike the capture paths above.
    Vesk_magic_get(sv, mg);
    return sv->has(SvFlag::PUBLIC_FORMS) ? sv->text(CONV_NONE).size() : 0;
}

// The magic of @+ has an object, and that of @- has none.
static bool holds_ends(const MAGIC* mg) { return mg->MG_OBJ; }

U32 Vesk_magic_regdata_cnt(SV*, MAGIC* mg) {
    REGEXP* rx = current_match();
    // The result is the highest index, not the number of elements, so -1 stands for an empty
    // array.
    if (!rx) return -1;
    if (holds_ends(mg)) return rx->group_count();
    // For @- trailing groups that took no part in the match are dropped, whereas @+ counts every
    // group in the pattern. When (a)|(b) matches "a", @+ ends at index 2 and @- at index 1.
    I32 group = std::min(rx->fields().LASTPAREN, rx->group_count());
    while (group >= 0 && !rx->group(group).is_set()) group--;
    return group;
}

int Vesk_magic_regdatum_get(SV* sv, MAGIC* mg) {
    REGEXP* rx = current_match();
    U32 group = mg->MG_LEN;
    // Leaves sv as it was when there is no match, no such group, or a group that did not take
    // part.
    if (!rx || group > rx->group_count() || !rx->group(group).is_set()) return 0;

    I32 offset = holds_ends(mg) ? rx->group(group).end : rx->group(group).start;
    // The engine records byte offsets but the program expects characters. If a two-byte character
    // precedes the match, byte offset 2 becomes 1. Offset 0 is the same in both, and the limit of
    // SUBLEN keeps the count inside the saved subject.
    if (const U8* subject = as_bytes(rx->fields().SUBBEG); subject && offset > 0 && rx->matched_utf8()) {
        offset = Vesk_utf8_length(subject, subject + std::min(offset, rx->fields().SUBLEN));
    }
    sv->set_integer(offset);
    return 0;
}

int Vesk_magic_regdatum_set(SV*, MAGIC*) { Vesk_croak_no_modify(); }

// ---- Errors

static void set_error_value(SV* sv, IV number, std::string_view text) {
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // The number is added beside the text, giving one value that prints as the message and
    // compares as the code.
    sv->set_text(text, false);
    sv->upgrade(SvType::PVNV);
    sv->nv() = number;
    sv->set_flags(SvFlag::NUMBER);
}

// $! shows the text of an OS/2 error, and $^E its number too.
static void get_error(SV* sv, bool extended) {
    // Kept and put back at the end, because looking up a message can itself change errno, and
    // reading the variable must not alter the error it reports.
    int error = errno;
    // The marker in errno means that the real code is in OS2_Vesk_data.rc. Marker plus one counts
    // as such only for $!; $^E treats it as an ordinary errno.
    if (error == os2::ERRNO_MARKER || (!extended && error == os2::ERRNO_MARKER + 1)) {
        set_error_value(sv, extended ? OS2_Vesk_data.rc : error, os2error(OS2_Vesk_data.rc));
    } else {
        // Zero gets an empty text rather than the system's message for success, so "no error" is
        // false as a string as well as a number.
        set_error_value(sv, error, error ? strerror(error) : "");
    }
    errno = error;
}

// Localising and restoring must be able to say "no OS/2 error", and to put an ordinary errno back.
static void set_extended_error(SV* sv) {
    IV number = sv->integer();
    // A saved ordinary error is recognised by its text. If get_error stored 2 with the strerror
    // text for 2, restoring that pair sets errno back to 2; without this test, 2 would be taken
    // for an OS/2 code.
    if (VK_localizing && (!number || (sv->has(SvFlag::POK) && sv->pv_view() == strerror(number)))) {
        errno = number;
        return;
    }
    OS2_Vesk_data.rc = number;
    errno = os2::ERRNO_MARKER;
}

// ---- The process

// An assigned $$ stands until the process id changes. The magic's object is the id at the time of the assignment.
static bool remembers_pid(const MAGIC* mg) { return mg->has(MgFlag::REFCOUNTED) && !mg->MG_OBJ->is_glob(); }

static void get_pid(SV* sv, const MAGIC* mg) {
    // While the recorded id still matches, sv is left alone and keeps the assigned value. After a
    // fork the child's id differs, so the real one replaces it.
    if (!remembers_pid(mg) || mg->MG_OBJ->integer() != getpid()) sv->set_integer(getpid());
    untaint_value(sv);
}

static void set_pid(MAGIC* mg) {
    // An object that the magic does not own must not be released, so it is ignored here. The old
    // one is released last, once the magic already points to its replacement.
    SV* old = mg->has(MgFlag::REFCOUNTED) ? mg->MG_OBJ : nullptr;
    mg->MG_OBJ = Vesk_newSViv(getpid());
    mg->MG_FLAGS |= MgFlag::REFCOUNTED;
    release(old);
}

static void get_groups(SV* sv, gid_t first) {
    // The first call only asks how many groups there are; a failure counts as zero.
    int count = std::max(getgroups(0, nullptr), 0);
    // The buffer belongs to a temporary value, so it needs no explicit free. The extra element
    // keeps the size above zero when there are no groups.
    auto* groups = reinterpret_cast<gid_t*>(mortal(Vesk_newSV((count + 1) * sizeof(gid_t)))->pv());
    // The second result replaces the count. If it is -1, the loop below does not run and only the
    // first id appears.
    count = getgroups(count, groups);

    sv->set_text("", false);
    Vesk_sv_catpvf(sv, "%lu", first);
    for (int i = 0; i < count; i++) Vesk_sv_catpvf(sv, " %ld", groups[i]);
    // The value is text and number at once: with first 100 and groups 4 and 24 it prints as "100 4
    // 24" but is numerically 100.
    sv->upgrade(SvType::PVIV);
    sv->uv() = first;
    sv->set_flags(SvFlag::INTEGER | (first > IV_MAX ? SvFlag::IsUV : 0));
}

// During a list assignment the ids are only noted, and changed together at its end.
template <class Id, class Change>
static void change_id(Id id, Id& noted, U16 bit, Change change) {
    if (VK_delaymagic) {
        // Swapping real and effective ids in one list assignment needs both new values before
        // either changes, since the first change could remove the right to make the second.
        noted = id;
        VK_delaymagic |= bit;
    } else {
        // A failed change does not raise an exception; the program can only learn of it from
        // errno.
        [[maybe_unused]] int failure_shows_in_errno = change(id);
    }
}

static const char* next_word(const char* text) {
    // Stops at the terminating zero, so after the last word the result points to an empty string,
    // which ends the caller's loop.
    return skip_space(skip_while(text, [](char c) { return c && !is_space(c); }));
}

// The first number is the effective group, and any others are the supplementary ones.
static void set_effective_groups(SV* sv) {
    constexpr long DEFAULT_GROUP_LIMIT = 16;
    long limit = sysconf(_SC_NGROUPS_MAX);
    // sysconf returns -1 when it fails or when the system sets no definite limit.
    if (limit < 0) limit = DEFAULT_GROUP_LIMIT;

    const char* word = skip_space(sv->c_str());
    gid_t effective = strtoul(word, nullptr, 10);
    gid_t* groups = nullptr;
    long count = 0;
    // The loop starts by stepping past the effective group. "5 5 10" gives effective group 5 and
    // the list 5, 10; numbers beyond the limit are ignored.
    for (word = next_word(word); *word && count < limit; word = next_word(word)) {
        groups = reallocate(groups, count + 1);
        groups[count++] = strtoul(word, nullptr, 10);
    }
    // A single number leaves the supplementary groups alone. The list is applied at once, even in
    // a list assignment, where only the effective id waits.
    if (count) setgroups(count, groups);
    Vesk_mfree(groups);
    change_id(effective, VK_delaymagic_egid, DelayMagic::EGID, setegid);
}

static void set_program_name(SV* sv) {
    // One byte is kept for the terminator, so an area of one byte or less has no room for a name.
    if (VK_origalen <= 1) return;
    sv->force_string();
    char* area = VK_origargv[0];
    STRLEN room = VK_origalen - 1;
    STRLEN length = std::min(sv->cur(), room);
    // The new name overwrites the process's own argument area. With an area of 10 bytes, "ab" is
    // followed by a zero at index 2, spaces up to index 8 and a zero at index 9; a longer name is
    // cut to 9 bytes.
    memset(area, ' ', room);
    memcpy(area, sv->pv(), length);
    area[length] = area[room] = '\0';
    // The later arguments lay in the area just overwritten, so their pointers no longer lead to
    // argument text.
    for (I32 i = 1; i < VK_origargc; i++) VK_origargv[i] = nullptr;
}

// ---- Handles and formats

static void get_format_name(SV* sv, const char* chosen, std::string_view suffix) {
    // A name the program chose wins. Otherwise it comes from the handle: for STDOUT, $^ gives
    // "STDOUT_TOP" and $~ gives "STDOUT".
    if (chosen) return sv->set_text(chosen, false);
    const hek* handle = VK_defoutgv->effective()->name();
    sv->set_text(handle->text(), handle->is_utf8());
    sv->append(suffix);
}

static void set_format_name(SV* sv, IO* io, char*& name, GV*& glob) {
    // The new copy is made before the old name is freed.
    Vesk_mfree(std::exchange(name, Vesk_savesvpv(sv)));
    link_format(io, glob, Vesk_gv_fetchsv(sv, LOOKUP_ADD, SvType::PVIO));
}

static void get_output_variable(SV* sv, char name) {
    IO* io = io_of(VK_defoutgv);
    if (name == '^' || name == '~') {
        // The format names are handled before the test for an IO, since their defaults need only
        // the glob. The other variables leave sv unchanged when the handle has no IO.
        if (!as_glob(VK_defoutgv)) return;
        if (name == '^') return get_format_name(sv, io ? io->fields().TOP_NAME : nullptr, "_TOP");
        return get_format_name(sv, io ? io->fields().FMT_NAME : nullptr, "");
    }
    if (!io) return;
    switch (name) {
        case '%': return sv->set_integer(io->fields().PAGE);
        case '=': return sv->set_integer(io->fields().PAGE_LEN);
        case '-': return sv->set_integer(io->fields().LINES_LEFT);
        case '|': return sv->set_integer(io->has_io_flag(IoFlag::AUTOFLUSH));
    }
}

static void set_autoflush(IO* io, bool on) {
    if (!on) return io->clear_io_flags(IoFlag::AUTOFLUSH);
    // Output buffered before the switch would otherwise wait for the next write. Nothing is
    // flushed when autoflush was already on.
    if (!io->has_io_flag(IoFlag::AUTOFLUSH) && io->ofp()) Vesk_VeskIO_flush(io->ofp());
    io->set_io_flags(IoFlag::AUTOFLUSH);
}

static void set_output_variable(SV* sv, char name) {
    IO* io = io_of(VK_defoutgv);
    if (!io) return;
    // The reference points into the IO, so the IO is kept alive while the assigned value is
    // converted and stored.
    IO::Body& handle = keep_alive(io)->fields();
    switch (name) {
        case '%': handle.PAGE = sv->integer(); return;
        case '=': handle.PAGE_LEN = sv->integer(); return;
        // A negative count becomes 0.
        case '-': handle.LINES_LEFT = std::max(sv->integer(), 0); return;
        case '|': return set_autoflush(io, sv->integer() != 0);
        case '^': return set_format_name(sv, io, handle.TOP_NAME, handle.TOP_GV);
        case '~': return set_format_name(sv, io, handle.FMT_NAME, handle.FMT_GV);
    }
}

static void restore_last_input(void* weak_reference) {
    SV* link = static_cast<SV*>(weak_reference);
    // The link is null if no handle had been read, and stops being a reference once its handle is
    // freed. Both cases leave no last handle instead of a dangling pointer.
    VK_last_in_gv = link && link->is_reference() ? as_glob(link->rv()) : nullptr;
    release(link);
}

// `local $.` localises which handle was read last, through a weak link since the handle may not last.
static void set_line_number(SV* sv) {
    // Saving arranges for the old handle to come back at scope end. The restoring phase matches
    // neither branch, so it does not write a line number to whichever handle is then current.
    if (VK_localizing == LOCALIZING_SAVE) {
        SV* link = as_glob(VK_last_in_gv) ? Vesk_sv_rvweaken(Vesk_newRV(VK_last_in_gv)) : nullptr;
        call_at_scope_end(restore_last_input, link);
    } else if (!VK_localizing && sv->is_defined()) {
        IV line = sv->integer();
        if (IO* io = io_of(VK_last_in_gv)) io->lines() = line;
    }
}

static void get_accumulator(SV* sv) {
    // The accumulator must keep its text after being read, so the copy may not take over its
    // buffer.
    sv->assign(VK_bodytarget, CONV_ASSIGN | CONV_NO_STEAL);
    if (is_tainted(VK_bodytarget)) taint_value(sv);
}

static void set_accumulator(SV* sv) {
    VK_bodytarget->assign(sv, CONV_ASSIGN | CONV_NO_STEAL);
    bool has_text = VK_bodytarget->has(SvFlag::pPOK);
    // The line count is kept in step with the text: "a\nb\n" gives 2, and a value without text
    // gives 0.
    VK_bodytarget->as<CV>()->fields().LINES = has_text ? std::ranges::count(VK_bodytarget->pv_view(), '\n') : 0;
    Vesk_sv_tainted(sv) ? taint_value(VK_bodytarget) : untaint_value(VK_bodytarget);
}

static void set_break_characters(SV* sv) {
    // Owns the string that VK_chopset points to after the first assignment. The pointer VK_chopset
    // held before that is not freed here.
    static char* own_copy;
    Vesk_mfree(std::exchange(own_copy, Vesk_savesvpv(sv)));
    VK_chopset = own_copy;
}

// ---- The scope being compiled

static void get_warning_bits(SV* sv) {
    static constexpr char NONE[WARNING_BYTES] = {};
    const warnings_bitfield* warnings = VK_compiling.warnings;
    // The three special settings are marker pointers without bytes of their own, so they must be
    // ruled out before bytes() and length are used. Standard reads as undef, and assigning undef
    // selects standard again.
    if (warnings == WARNINGS_STANDARD) return sv->set_undef();
    if (warnings == WARNINGS_ALL_ON) return set_to_all_warning_bits(sv);
    if (warnings == WARNINGS_ALL_OFF) return sv->set_text({NONE, sizeof NONE}, false);
    sv->set_text({warnings->bytes(), warnings->length}, false);
}

static void use_special_warnings(warnings_bitfield* special) {
    free_warnings(std::exchange(VK_compiling.warnings, special));
}

static void set_warning_bits(SV* sv) {
    constexpr U8 FATAL_BITS = 0xAA;
    // A forced setting overrides whatever the program assigns, so the assignment is dropped.
    if (VK_dowarn & DoWarn::FORCED) return;
    if (!sv->has(SvFlag::POK)) return use_special_warnings(WARNINGS_STANDARD);

    std::string_view bits = sv->pv_view();
    // Combining all bytes answers two questions in one pass: whether any bit is set at all, and
    // whether any fatal bit is. An empty string also yields zero and so turns all warnings off.
    U8 all_bits = 0;
    for (char byte : bits) all_bits |= byte;
    if (!all_bits) return use_special_warnings(WARNINGS_ALL_OFF);

    VK_compiling.warnings = Vesk_new_warnings_bitfield(VK_compiling.warnings, bits.data(), bits.size());
    // The shared all-on setting cannot express fatal warnings. Bytes of 0x55 contain no fatal bit
    // and may use it, while bytes of 0xFF keep their own bitfield.
    bool all_on = VK_compiling.warnings->is_on(WARN_ALL) && !(all_bits & FATAL_BITS);
    if (all_on || VK_compiling.warnings->is_on(WARN_ONCE)) VK_dowarn |= DoWarn::ONCE;
    // Swaps the bitfield just made for the shared marker and frees it.
    if (all_on) use_special_warnings(WARNINGS_ALL_ON);
}

static void append_layers(SV* sv, const COP* statement, U32 hint, const char* key) {
    if (!statement->has_hint(hint)) return;
    SV* layers = Vesk_refcounted_he_fetch_pv(statement->hints_hash, key, 0, 0);
    if (layers->is_defined()) Vesk_sv_catsv_flags(sv, layers, CONV_NONE);
}

void Vesk_emulate_cop_io(const COP* statement, SV* sv) {
    // Neither direction set gives undef, which differs from the lone zero byte produced when a
    // direction is set with empty layers.
    if (!statement->has_hint(Hint::LEXICAL_IO_IN | Hint::LEXICAL_IO_OUT)) return sv->set_undef();
    sv->set_text("", false);
    append_layers(sv, statement, Hint::LEXICAL_IO_IN, "open<");
    // The zero byte separates input from output layers, as in ":utf8\0:crlf", and is present even
    // if one side is empty. It needs an explicit length, because as a C string it would be empty.
    sv->append({"\0", 1});
    append_layers(sv, statement, Hint::LEXICAL_IO_OUT, "open>");
}

static void store_hint(std::string_view key, std::string_view text, bool utf8) {
    SV* value = new_string(text, utf8);
    // A container that does not keep the value leaves it to be freed as a temporary.
    if (!VK_hintgv->ensure_hv()->store(key, value)) mortal(value);
    value->set_magic();
}

static void set_default_layers(SV* sv) {
    std::string_view both = sv->is_defined() ? sv->text() : "";
    // For ":utf8\0:crlf" the split is 5, so input gets ":utf8" and output gets ":crlf". Without a
    // zero byte the whole string is for input and output becomes empty; the inner limit keeps
    // substr from starting past the end.
    size_t split = std::min(both.find('\0'), both.size());
    VK_hints |= Hint::LEXICAL_IO_IN | Hint::LEXICAL_IO_OUT;
    store_hint("open>", both.substr(std::min(split + 1, both.size())), sv->is_utf8());
    store_hint("open<", both.substr(0, split), sv->is_utf8());
}

static void get_exception_state(SV* sv) {
    // While code is being parsed, the state is neither inside nor outside an eval, so it reads as
    // undef. Otherwise a require on its own does not count as an eval.
    if (VK_parser && VK_parser->lexer_state != LEXST_NOT_PARSING) return sv->set_undef();
    sv->set_integer(VK_in_eval & ~InEval::REQUIRE);
}

// ---- By name

static void get_string(SV* sv, const char* text) { text ? sv->set_text(text, false) : sv->set_undef(); }
static void set_string(char*& variable, SV* sv) {
    // Null stands for undef, and get_string turns it back into undef when the variable is read.
    Vesk_mfree(std::exchange(variable, sv->is_defined() ? Vesk_savesvpv(sv) : nullptr));
}

static void set_copy_or_null(SV*& variable, SV* sv) {
    // A value with get magic can look undefined until it is read, so it is copied rather than
    // taken for undef.
    replace_and_release(variable, sv->is_defined() || sv->has(SvFlag::GMG) ? Vesk_newSVsv(sv) : nullptr);
}

static void get_by_word(SV* sv, std::string_view name) {
    using namespace SpecialName;
    if (name == CHILD_ERROR_NATIVE) return sv->set_integer(VK_statusvalue_posix);
    if (name == ENCODING) return sv->assign(or_undef(VK_encoding), CONV_ASSIGN | CONV_NO_STEAL);
    if (name == GLOBAL_PHASE) return get_string(sv, VK_phase_names[VK_phase]);
    if (name == OPEN) return Vesk_emulate_cop_io(&VK_compiling, sv);
    // Reads 0 when taint checks are off, -1 when violations only warn or are permitted, and 1 when
    // they are enforced.
    if (name == TAINT) return sv->set_integer(!VK_tainting ? 0 : VK_taint_warn || VK_unsafe ? -1 : 1);
    if (name == UNICODE) return sv->set_unsigned(VK_unicode);
    if (name == UTF8LOCALE) return sv->set_unsigned(VK_utf8locale);
    if (name == UTF8CACHE) return sv->set_integer(VK_utf8cache);
    if (name == WARNING_BITS) return get_warning_bits(sv);
}

// Words that can be read but have no line here, such as GLOBAL_PHASE and TAINT, ignore assignment.
static void set_by_word(SV* sv, std::string_view name) {
    using namespace SpecialName;
    if (name == CHILD_ERROR_NATIVE) VK_statusvalue_posix = sv->integer();
    if (name == ENCODING) set_copy_or_null(VK_encoding, sv);
    if (name == OPEN) set_default_layers(sv);
    if (name == UTF8CACHE) VK_utf8cache = sv->integer();
    if (name == WARNING_BITS) set_warning_bits(sv);
}

static void get_by_character(SV* sv, const MAGIC* mg, char name) {
    switch (name) {
        case ctl('A'): return get_accumulator(sv);
        case ctl('C'): return sv->set_integer(VK_minus_c);
        case ctl('D'): return sv->set_integer(VK_debug & DEBUG_READABLE_BITS);
        case ctl('E'): return get_error(sv, true);
        case ctl('F'): return sv->set_integer(VK_maxsysfd);
        case ctl('H'): return sv->set_integer(VK_hints);
        case ctl('I'): return get_string(sv, VK_inplace);
        case ctl('O'): get_string(sv, VK_osname); return untaint_value(sv);
        case ctl('P'): return sv->set_integer(VK_veskdb);
        case ctl('S'): return get_exception_state(sv);
        case ctl('T'): return sv->set_number(VK_basetime);
        case ctl('W'): return sv->set_integer(VK_dowarn & DoWarn::ON);
        case '!': return get_error(sv, false);
        case '$': return get_pid(sv, mg);
        case '(': return get_groups(sv, getgid());
        case ')': return get_groups(sv, getegid());
        case '<': return sv->set_unsigned(getuid());
        case '>': return sv->set_unsigned(geteuid());
        case '?': return sv->set_integer(VK_statusvalue);
        case '[': return sv->set_integer(0);
        case '.':
            // With no handle read so far, sv keeps the value it has.
            if (IO* io = io_of(VK_last_in_gv)) sv->set_integer(io->lines());
            return;
        case '\\': VK_ors_sv ? Vesk_sv_copypv(sv, VK_ors_sv) : sv->set_undef(); return;
        default: return get_output_variable(sv, name);
    }
}

static void set_os_name(SV* sv) {
    // The check comes before the change, so a refused assignment leaves the old name in place.
    if (sv->is_defined()) check_taint("assigning to $^O");
    set_string(VK_osname, sv);
}

static void set_debugger_flags(U32 flags) {
    VK_veskdb = flags;
    // Clearing the flags does not start the debugger, and a debugger that is already set up is not
    // initialised again.
    if (flags && !VK_DBsingle) Vesk_init_debugger();
}

static void set_warning_switch(bool on) {
    if (!(VK_dowarn & DoWarn::FORCED)) VK_dowarn = on ? VK_dowarn | DoWarn::ON : VK_dowarn & ~DoWarn::ON;
}

static void set_base_time(NV seconds) {
    constexpr NV LIMIT = 9e18;  // within a 64-bit time
    // Only NaN differs from itself, and it becomes 0. Infinities and huge values are clamped
    // first, because converting a number out of range to an integer is undefined.
    VK_basetime = seconds == seconds ? static_cast<time_t>(std::clamp(seconds, -LIMIT, LIMIT)) : 0;
}

// -1 is kept whole as a distinct result; other values keep their low 16 bits, so 256 stays 256 and
// 65536 becomes 0.
static void set_status(I32 status) { VK_statusvalue = status == -1 ? status : status & STATUS_MASK; }

static void set_by_character(SV* sv, MAGIC* mg, char name) {
    switch (name) {
        case ctl('A'): return set_accumulator(sv);
        case ctl('C'): VK_minus_c = sv->integer() != 0; return;
        case ctl('D'): VK_debug = sv->integer() | DEBUG_WAS_SET; return;
        case ctl('E'): return set_extended_error(sv);
        case ctl('F'): VK_maxsysfd = sv->integer(); return;
        case ctl('H'): VK_hints = sv->integer(); return;
        case ctl('I'): return set_string(VK_inplace, sv);
        case ctl('O'): return set_os_name(sv);
        case ctl('P'): return set_debugger_flags(sv->integer());
        case ctl('T'): return set_base_time(sv->number());
        case ctl('W'): return set_warning_switch(sv->is_defined() && sv->integer() != 0);
        case '!': errno = sv->is_defined() ? sv->integer() : 0; return;
        case '$': return set_pid(mg);
        case '.': return set_line_number(sv);
        case '?': return set_status(sv->integer());
        case '\\': return set_copy_or_null(VK_ors_sv, sv);
        // Unlike $\, an undefined value is stored as a copy and not as null, so VK_rs still points
        // to a value.
        case '/': return replace_and_release(VK_rs, Vesk_newSVsv(sv));
        case '0': return set_program_name(sv);
        case ':': return set_break_characters(sv);
        case ')': return set_effective_groups(sv);
        case '>': return change_id<uid_t>(sv->integer(), VK_delaymagic_euid, DelayMagic::EUID, seteuid);
        case '<':
            return change_id<uid_t>(sv->integer(), VK_delaymagic_uid, DelayMagic::UID,
                                    [](uid_t id) { return setreuid(id, -1); });
        case '(':
            return change_id<gid_t>(sv->integer(), VK_delaymagic_gid, DelayMagic::GID,
                                    [](gid_t id) { return setregid(id, -1); });
        case '[':
            // Assigning 0 or undef is accepted and does nothing, in line with the constant 0 that
            // reading gives.
            if (sv->is_defined() && sv->integer()) Vesk_croak("Assigning non-zero to $[ is no longer possible");
            return;
        default: return set_output_variable(sv, name);
    }
}

int Vesk_magic_get(SV* sv, MAGIC* mg) {
    std::string_view name = variable_name(mg);
    if (name.empty()) return 0;
    // Captures are tried before the length test because their names can be long too, such as "12"
    // or MATCH.
    if (std::optional<I32> group = named_capture(name)) {
        fetch_capture(sv, group);
    } else if (name.size() > 1) {
        get_by_word(sv, name);
    } else if (is_last_group_variable(name)) {
        fetch_capture(sv, last_group(name));
    } else {
        get_by_character(sv, mg, name[0]);
    }
    return 0;
}

int Vesk_magic_set(SV* sv, MAGIC* mg) {
    std::string_view name = variable_name(mg);
    if (name.empty()) return 0;
    if (std::optional<I32> group = named_capture(name)) {
        store_capture(sv, *group);
    } else {
        name.size() > 1 ? set_by_word(sv, name) : set_by_character(sv, mg, name[0]);
    }
    return 0;
}
