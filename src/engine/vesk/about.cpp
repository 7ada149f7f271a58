// What the interpreter says about itself: -h, -v and Internals::V.
#include "build_info.h"
#include "engine/vesk/startup.h"

static constexpr struct {
    const char* form;
    const char* description;
} SWITCHES[] = {
    {"-0[octal]", "specify record separator (\\0, if no argument)"},
    {"-a", "autosplit mode with -n or -p (splits $_ into @F)"},
    {"-C[number/list]", "enables the listed Unicode features"},
    {"-c", "check syntax only (runs BEGIN and CHECK blocks)"},
    {"-d[:debugger]", "run program under debugger"},
    {"-D[number/list]", "set debugging flags (argument is a bit mask or alphabets)"},
    {"-e program", "one line of program (several -e's allowed, omit programfile)"},
    {"-E program", "like -e, but enables all optional features"},
    {"-f", "don't do $sitelib/sitecustomize.vk at startup"},
    {"-F/pattern/", "split() pattern for -a switch (//'s are optional)"},
    {"-i[extension]", "edit <> files in place (makes backup if extension supplied)"},
    {"-Idirectory", "specify @INC/#include directory (several -I's allowed)"},
    {"-l[octal]", "enable line ending processing, specifies line terminator"},
    {"-[mM][-]module", "execute \"use/no module...\" before executing program"},
    {"-n", "assume \"while (<>) { ... }\" loop around program"},
    {"-p", "assume loop like -n but print line also, like sed"},
    {"-s", "enable rudimentary parsing for switches after programfile"},
    {"-S", "look for programfile using PATH environment variable"},
    {"-t", "enable tainting warnings"},
    {"-T", "enable tainting checks"},
    {"-u", "dump core after parsing program"},
    {"-U", "allow unsafe operations"},
    {"-v", "print version, patchlevel and license"},
    {"-V[:variable]", "print configuration summary (or a single Config.vm variable)"},
    {"-w", "enable many useful warnings"},
    {"-W", "enable all warnings"},
    {"-x[directory]", "ignore text before #!vesk line (optionally cd to directory)"},
    {"-X", "disable all warnings"},
};

void S_print_usage() {
    VeskIO* out = Vesk_VeskIO_stdout();
    VeskIO_printf(out, "\nUsage: %s [switches] [--] [programfile] [arguments]\n", VK_origargv[0]);
    for (auto [form, description] : SWITCHES) VeskIO_printf(out, "  %-18s%s\n", form, description);
    VeskIO_puts(out, "  \nRun 'veskdoc vesk' for more help with Vesk.\n\n");
    Vesk_my_exit(0);
}

void S_print_version() {
    if (!is_version_object(VK_patchlevel)) Vesk_upg_version(VK_patchlevel, true);
    VeskIO* out = Vesk_VeskIO_stdout();
    VeskIO_printf(out, "\nThis is vesk 5, version 16, subversion 3 (%-p) built for os2",
                  mortal(Vesk_vstringify(VK_patchlevel)));
    VeskIO_puts(out,
                "\n\nVesk is a scripting language for text, files and processes.\n\n"
                "This build is a 32-bit program, and runs on Linux through its own stand-in for OS/2.\n\n"
                "\"vesk -h\" lists the switches; the documents that come with the source describe the language.\n\n");
    Vesk_my_exit(0);
}

void S_internals_v_xs(CV*) {
    Stack results = NativeCall().results();
    results.push(mortal_string(VK_bincompat_options));
    results.push(mortal_string(" VESK_DONT_CREATE_GVSV VESK_PRESERVE_IVUV USE_LOCALE USE_LOCALE_CTYPE USE_VESK_ATOF"));
    results.push(mortal_string("Compiled at " VESK_BUILD_DATE));
    results.store();
}
