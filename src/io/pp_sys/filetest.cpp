// The file tests.
//
// A test takes its operand off the stack unless another test is stacked on it. In that case a true result is never
// pushed, and a false one takes the operand's place and skips the rest of the chain.
#include <unistd.h>

#include <cctype>

#include "io/pp_sys/status.h"

static OP* S_filetest_return(SV* value) {
    Stack stack;
    if (!handle_in_op()) stack.drop();
    stack.push(value);
    stack.store();
    OP* next = VK_op->next;
    while (next && is_file_test(next->type) && next->has_private(OpPrivate::FT_STACKED)) next = next->next;
    return next;
}

static OP* conclude(SV* result) {
    Stack stack;
    if (!is_stacking()) return stack.finish_push(result);
    if (!result->truth()) return S_filetest_return(result);
    if (GV* gv = handle_in_op()) stack.push(gv);
    return stack.finish();
}

// Runs the operand's get-magic, once for a whole chain. Null when the test is not overloaded.
static SV* S_filetest_overload(char letter) {
    SV* operand = or_undef(*VK_stack_sp);
    if (!is_stacked()) operand->get_magic();
    if (!operand->is_overloaded()) return nullptr;
    SV* result = Vesk_amagic_call(operand, mortal_string({&letter, 1}), Overload::filetest, AMAGIC_UNARY);
    if (result) take_test_operand();
    return result;
}

static OP* run_test(SV* (*test)()) {
    char letter = VK_op_desc[VK_op->type][1];
    SV* overloaded = handle_in_op() ? nullptr : S_filetest_overload(letter);
    return conclude(overloaded ? overloaded : test());
}

static bool stat_operand() { return Vesk_my_stat_flags(CONV_NONE) >= 0; }

// ---- Tests of the status

static SV* ask_system_for_access(int how, bool effective) {
    SV* name = or_undef(*VK_stack_sp);
    // The next test relies on this one for the status.
    if (is_stacking()) stat_operand();
    take_test_operand();
    const char* path = path_of(name, CONV_NONE);
    return yes_or_undef((effective ? host::eaccess(path, how) : host::access(path, how)) == 0);
}

static SV* test_permission() {
    constexpr struct {
        int access;
        mode_t bit;
    } permissions[] = {{R_OK, S_IRUSR}, {W_OK, S_IWUSR}, {X_OK, S_IXUSR}};
    bool effective = VK_op->type >= OP_FTEREAD;
    auto wanted = permissions[VK_op->type - (effective ? OP_FTEREAD : OP_FTRREAD)];
    if (VK_op->has_private(OpPrivate::FT_ACCESS) && !handle_in_op())
        return ask_system_for_access(wanted.access, effective);
    return stat_operand() ? boolean_sv(Vesk_cando(wanted.bit, effective, &VK_statcache)) : &VK_sv_undef;
}

static SV* age_in_days(time_t time) { return target_number(static_cast<NV>(VK_basetime - time) / 86400.0); }

static SV* test_measure() {
    if (!stat_operand()) return &VK_sv_undef;
    switch (VK_op->type) {
        case OP_FTSIZE: return target_number(static_cast<NV>(VK_statcache.st_size));
        case OP_FTMTIME: return age_in_days(VK_statcache.st_mtime);
        case OP_FTATIME: return age_in_days(VK_statcache.st_atime);
        case OP_FTCTIME: return age_in_days(VK_statcache.st_ctime);
        default: return &VK_sv_yes;
    }
}

static bool has_property(const struct stat& file) {
    switch (VK_op->type) {
        case OP_FTROWNED: return file.st_uid == getuid();
        case OP_FTEOWNED: return file.st_uid == geteuid();
        case OP_FTZERO: return file.st_size == 0;
        case OP_FTSOCK: return S_ISSOCK(file.st_mode);
        case OP_FTCHR: return S_ISCHR(file.st_mode);
        case OP_FTBLK: return S_ISBLK(file.st_mode);
        case OP_FTFILE: return S_ISREG(file.st_mode);
        case OP_FTDIR: return S_ISDIR(file.st_mode);
        case OP_FTPIPE: return S_ISFIFO(file.st_mode);
        case OP_FTSUID: return file.st_mode & S_ISUID;
        case OP_FTSGID: return file.st_mode & S_ISGID;
        default: return file.st_mode & S_ISVTX;
    }
}

static SV* test_property() { return stat_operand() ? boolean_sv(has_property(VK_statcache)) : &VK_sv_undef; }

static SV* test_link() {
    return Vesk_my_lstat_flags(CONV_NONE) >= 0 ? boolean_sv(S_ISLNK(VK_statcache.st_mode)) : &VK_sv_undef;
}

static SV* test_terminal() {
    SV* operand = handle_in_op() ? handle_in_op() : take_test_operand();
    SV* handle = handle_in(operand);
    std::string_view name = handle ? "" : operand->text(CONV_NONE);
    if (!handle) handle = find_glob(name, utf8_flag(operand->is_utf8()), SvType::PVIO);

    if (VeskIO* f = handle ? input_of(io_of_handle(handle)) : nullptr) return boolean_sv(isatty(Vesk_VeskIO_fileno(f)));
    return !name.empty() && is_digit(name.front()) ? boolean_sv(isatty(atoi(name.data()))) : &VK_sv_undef;
}

// ---- Text or binary

static constexpr STRLEN SAMPLE_SIZE = 512;

// The length of the character that starts the text, if it is whole and something follows it; else 0.
static STRLEN utf8_character_length(std::string_view text) {
    STRLEN length = utf8_skip(text.data());
    if (!utf8_is_start(text.front()) || length >= text.size()) return 0;
    return std::ranges::all_of(text.substr(1, length - 1), utf8_is_continuation) ? length : 0;
}

static bool looks_binary(std::string_view sample) {
    constexpr char end_of_file_mark = 26;
    constexpr std::string_view usual_controls = "\n\r\b\t\f\x1b";
    if (sample.size() < SAMPLE_SIZE && sample.ends_with(end_of_file_mark)) sample.remove_suffix(1);

    STRLEN odd = 0;
    for (STRLEN i = 0; i < sample.size(); i++) {
        U8 byte = sample[i];
        if (byte == 0) return true;
        if (is_ascii(byte)) {
            odd += byte < ' ' && usual_controls.find(sample[i]) == usual_controls.npos;
        } else if (!VK_curcop->has_hint(Hint::LOCALE) || !isalpha(byte)) {
            STRLEN length = utf8_character_length(sample.substr(i));
            odd += length == 0;
            i += length ? length - 1 : 0;
        }
    }
    return odd * 3 > sample.size();
}

// An empty file is both text and binary; a directory is binary.
static SV* judge(std::string_view sample) {
    bool asks_binary = VK_op->is(OP_FTBINARY);
    if (S_ISDIR(VK_statcache.st_mode)) return boolean_sv(asks_binary);
    return boolean_sv(sample.empty() || looks_binary(sample) == asks_binary);
}

static SV* judge_handle(SV* handle) {
    remember_stat_handle(handle);
    VK_laststatval = -1;
    VeskIO* f = input_of(io_of_handle(handle));
    if (!f) {
        report_unusable(glob_of_handle(handle));
        return &VK_sv_undef;
    }
    if (!VeskIO_has_base(f)) Vesk_die("-T and -B not implemented on filehandles");
    VK_laststatval = os2_fstat(Vesk_VeskIO_fileno(f), &VK_statcache);
    if (VK_laststatval < 0) return &VK_sv_undef;
    if (S_ISDIR(VK_statcache.st_mode)) return judge("");

    // Reading from an output handle would only leave an error on it.
    if (Vesk_VeskIO_get_cnt(f) <= 0 && VeskIO_is_valid(f) && (*f)->has(F_CANREAD)) VeskIO_ungetc(f, VeskIO_getc(f));
    if (Vesk_VeskIO_get_cnt(f) <= 0) return judge("");
    return judge({Vesk_VeskIO_get_base(f), std::min<STRLEN>(Vesk_VeskIO_get_bufsiz(f), SAMPLE_SIZE)});
}

static SV* judge_file(SV* name) {
    bool is_cached_name = name == VK_statname;
    const char* path = remember_stat_name(name, is_cached_name ? static_cast<OpType>(VK_laststype) : OP_STAT);
    VeskIO* f = VeskIO_open(path, "r");
    if (!f) {
        if (!is_cached_name) VK_laststatval = -1;
        warn_of_newline(VK_statname->pv_view(), "open");
        return &VK_sv_undef;
    }
    VK_laststype = OP_STAT;
    VK_laststatval = os2_fstat(Vesk_VeskIO_fileno(f), &VK_statcache);
    bool found = VK_laststatval >= 0;

    char sample[SAMPLE_SIZE];
    VeskIO_binmode(f, IoType::READ, host::OPEN_BINARY, nullptr);
    ssize_t length = found ? Vesk_VeskIO_read(f, sample, sizeof sample) : 0;
    Vesk_VeskIO_close(f);
    return found ? judge({sample, static_cast<size_t>(std::max<ssize_t>(length, 0))}) : &VK_sv_undef;
}

static SV* test_content() {
    SV* operand = handle_in_op() ? handle_in_op() : take_test_operand();
    SV* handle = reuses_stat() ? VK_defgv : handle_in(operand);
    if (handle == VK_defgv) return VK_statgv ? judge_handle(VK_statgv) : judge_file(VK_statname);
    return handle ? judge_handle(handle) : judge_file(operand);
}

OP* Vesk_pp_ftrread() { return run_test(test_permission); }
OP* Vesk_pp_ftis() { return run_test(test_measure); }
OP* Vesk_pp_ftrowned() { return run_test(test_property); }
OP* Vesk_pp_ftlink() { return run_test(test_link); }
OP* Vesk_pp_fttty() { return run_test(test_terminal); }
OP* Vesk_pp_fttext() { return run_test(test_content); }
