// Opening the main program's file, and finding the program in it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/vesk/startup.h"

// Opens the main program's file and finds the program in it. S_open_program_file settles
// VK_origfilename, which messages and the current statement's file then use, and gives back a
// stream, or none for standard input. Set-id scripts are recognised by name there and by file mode
// in S_check_setid_script. For -x, S_skip_to_shebang reads that stream up to the #! line and runs
// the switches on it.
static constexpr int NO_DESCRIPTOR = -1;

// Takes ownership of the name and frees the old one, so a name cut from the old one must be copied
// first.
static void set_program_name(char* name) { Vesk_mfree(std::exchange(VK_origfilename, name)); }

// "/dev/fd/3" is a script that is open already. "/dev/fd/3/name" is a set-id one, which its wrapper has opened and
// names.
static int descriptor_in_program_name(bool* is_setid) {
    constexpr std::string_view PREFIX = "/dev/fd/";
    // The digit test keeps out the sign and the blanks that strtol would accept.
    if (!std::string_view(VK_origfilename).starts_with(PREFIX) || !is_digit(VK_origfilename[PREFIX.size()]))
        return NO_DESCRIPTOR;
    char* rest;
    int descriptor = strtol(VK_origfilename + PREFIX.size(), &rest, 10);
    if (!*rest) return descriptor;

    *is_setid = true;
    // So "/dev/fd/3x" is refused here, and "/dev/fd/3/" by the next line.
    if (*rest != '/') Vesk_croak("Wrong syntax (suid) fd script name \"%s\"\n", rest);
    if (!rest[1]) Vesk_croak("Missing (suid) fd script name\n");
    set_program_name(Vesk_savepv(rest + 1));
    return descriptor;
}

static VeskIO* unless_directory(VeskIO* stream) {
    struct stat status;
    if (!stream || os2_fstat(Vesk_VeskIO_fileno(stream), &status) < 0 || !S_ISDIR(status.st_mode)) return stream;
    Vesk_VeskIO_close(stream);
    // Set after the close, which may change errno itself; the caller's message is built from it.
    errno = EISDIR;
    return nullptr;
}

ProgramSource S_open_program_file(const char* script, bool search_path) {
    ProgramSource source;
    int descriptor = NO_DESCRIPTOR;
    if (VK_e_script) {
        set_program_name(Vesk_savepv("-e"));
    } else {
        set_program_name(Vesk_find_script(script, search_path, nullptr, FIND_SCRIPT_CROAK));
        descriptor = descriptor_in_program_name(&source.is_setid);
        script = VK_origfilename;
    }
    replace_and_release(VK_curcop->file_gv, retain(Vesk_gv_fetchfile(VK_origfilename)));

    // With a descriptor the name does not matter: "/dev/fd/3/-" still reads descriptor 3.
    if (descriptor == NO_DESCRIPTOR && (!*script || strcmp(script, "-") == 0)) {
        S_refuse_if_setid('\0', source.is_setid);
        return source;
    }
    source.stream =
        unless_directory(descriptor == NO_DESCRIPTOR ? VeskIO_open(script, "r") : VeskIO_fdopen(descriptor, "r"));
    if (!source.stream) {
        if (VK_e_script) Vesk_croak("Can't open /dev/nul: %s\n", strerror(errno));
        Vesk_croak("Can't open vesk script \"%s\": %s\n", VK_origfilename, strerror(errno));
    }
    descriptor = Vesk_VeskIO_fileno(source.stream);
    // Keeps the script out of programs started by exec. Descriptors 0 to 2 are meant to be
    // inherited and are left alone.
    if (descriptor > STDERR_FILENO) fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return source;
}

void S_refuse_if_setid(char switch_letter, bool is_setid) {
    char switch_name[] = {'-', switch_letter, '\0'};
    if (is_setid)
        Vesk_croak("No %s allowed with (suid) fdscript", switch_letter ? switch_name : "program input from stdin");
}

void S_check_setid_script(VeskIO* stream) {
    bool other_user = geteuid() != getuid(), other_group = getegid() != getgid();
    if ((!other_user && !other_group) || VK_do_undump || os2_fstat(Vesk_VeskIO_fileno(stream), &VK_statbuf) < 0) return;
    // Dies only if the file's own mode explains the changed id: effective user 0, real user 1000,
    // and a script owned by 0 with the set-uid bit. Under a set-id wrapper a script without that
    // bit passes.
    if ((other_user && geteuid() == VK_statbuf.st_uid && VK_statbuf.st_mode & S_ISUID) ||
        (other_group && getegid() == VK_statbuf.st_gid && VK_statbuf.st_mode & S_ISGID)) {
        Vesk_croak(
            "YOU HAVEN'T DISABLED SET-ID SCRIPTS IN THE KERNEL YET!\n"
            "FIX YOUR KERNEL, PUT A C WRAPPER AROUND THIS SCRIPT, OR USE -u AND UNDUMP!\n");
    }
}

static const char* interpreter_in_shebang(const char* line) {
    if (line[0] != '#' || line[1] != '!') return nullptr;
    const char* name = strstr(line, "vesk");
    return name ? name : strstr(line, "VESK");
}

void S_skip_to_shebang(SV* line, VeskIO* stream) {
    const char* name;
    do {
        if (!Vesk_sv_gets(line, stream, 0)) Vesk_croak("No Vesk script found in input\n");
    } while (!(name = interpreter_in_shebang(line->pv())));
    VeskIO_ungetc(stream, '\n');  // the #! line is line 1

    // For "#!/usr/bin/vesk5.8 -w" the word is "vesk5.8", which without its version ends in "vesk",
    // and the switches are "w". A word like "veskdoc" fails the test, and its switches are left
    // alone.
    std::string_view word(name, strcspn(name, " \t\n\r\f#"));
    const char* switches = word.end() + strspn(word.end(), " \t");
    // The switches are ours if the word is our name, with at most a version behind it.
    if (*switches++ != '-' || !word.substr(0, word.find_last_not_of("0123456789-._") + 1).ends_with("vesk")) return;
    while (switches) switches = Vesk_moreswitches(switches);
}
